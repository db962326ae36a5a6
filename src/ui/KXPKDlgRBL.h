#pragma once
// The block-list server dialogs: the setup list "DNS Blackhole List Server Setup" over the
// anti-spam store's server table, the details dialog of one server and the "Result IP"
// dialog of one accepted answer address.
//
// The setup list lifts the table's restriction to servers in use while it is open; when
// it closes the restriction comes back and the block-list workers get the fresh list
// (ResetRBLCache), so they use exactly the servers ticked "Use?". Every write to the
// server table happens under the store's RBLLock; the workers read only their own copy.

#include <QDialog>
#include <QWidget>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXDataSet.h"
#include "ui/KXForm.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TdmAntiSpam;
class TKXDataGrid;

// The four parts of an IPv4 address, each typed in its own box; a point typed in a box
// moves on to the next.
class TKXIPAddressEdit : public QWidget {
  Q_OBJECT
 public:
  explicit TKXIPAddressEdit(QWidget* parent = nullptr);
  // Dotted text of the four parts (an empty part counts 0).
  std::string Text() const;
  // Shows an address; false (and nothing changed) when it is not a dotted IPv4 address.
  bool SetText(std::string_view address);
  QLineEdit* Part(int index) const { return parts_[static_cast<size_t>(index)]; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::array<QLineEdit*, 4> parts_{};
};

// The four numbers of a dotted IPv4 address ("127.0.0.2"); nothing for any other text
// (missing or extra parts, a part that is not 1 to 3 digits, a number above 255).
std::optional<std::array<int, 4>> KXParseIPv4(std::string_view text);

// The accepted answers stored with a server, as the details dialog lists them: the text
// split at ";", every piece trimmed; a piece after the last ";" only when it is longer than
// 6 characters and holds a point. Empty pieces, pieces that are not addresses and repeated
// addresses are left out.
std::vector<std::string> KXSplitResultIPs(std::string_view resultIPs);

// "Result IP": one accepted answer address in the details dialog's scratch table.
class TfrmPKDlgIP : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  explicit TfrmPKDlgIP(TKXDataSet& resultIPs, QWidget* parent = nullptr);
  // Fills the editor (empty address: add mode, 127.0.0.2) and shows the dialog modally.
  bool EditResultIP(const std::string& address);
  // Edit mode: the address's current row; the editor's text.
  void Prepare(const std::string& address);
  TKXIPAddressEdit* Editor() const { return edIP_; }

 private:
  void OkClicked();

  TKXDataSet& table_;
  TKXIPAddressEdit* edIP_ = nullptr;
  TKXRowId row_ = kNoRow;  // the row edited; kNoRow in add mode
};

// "DNS Blackhole List Server Details".
class TfrmPKDlgRBLDetails : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  explicit TfrmPKDlgRBLDetails(TdmAntiSpam& store, QWidget* parent = nullptr);
  // Fills the dialog (empty server: add mode) and shows it modally; true on OK.
  bool EditServer(const std::string& server, const std::string& displayName, bool trusted, bool inUse,
                  const std::string& resultIPs);
  // The filling alone (for tests and the probe, which show the dialog themselves).
  void Prepare(const std::string& server, const std::string& displayName, bool trusted, bool inUse,
               const std::string& resultIPs);
  // The server name as stored by the last successful OK.
  const std::string& SavedServer() const { return savedServer_; }

  void AddResultIP();
  void RemoveResultIP();
  void ResultIPProperties();
  void UpdateStates();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OkClicked();

  TdmAntiSpam& store_;
  QLineEdit* edServer_ = nullptr;
  QLineEdit* edName_ = nullptr;
  TKXDataGrid* grid_ = nullptr;
  QPushButton* btnIPAdd_ = nullptr;
  QPushButton* btnIPRemove_ = nullptr;
  QPushButton* btnIPProperties_ = nullptr;
  QCheckBox* chkInUse_ = nullptr;
  QCheckBox* chkTrusted_ = nullptr;
  TKXRowId row_ = kNoRow;  // the server row being edited; kNoRow in add mode
  std::string savedServer_;
};

// "DNS Blackhole List Server Setup".
class TfrmPKDlgRBL : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  explicit TfrmPKDlgRBL(TdmAntiSpam& store, QWidget* parent = nullptr);
  ~TfrmPKDlgRBL() override;

  TKXDataGrid* Grid() const { return grid_; }
  void Add();
  void Remove();
  void Properties();
  void Move(bool up);
  void UpdateStates();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Focus(const std::string& server);

  TdmAntiSpam& store_;
  TKXDataGrid* grid_ = nullptr;
  QPushButton* btnAdd_ = nullptr;
  QPushButton* btnRemove_ = nullptr;
  QPushButton* btnProperties_ = nullptr;
  QPushButton* btnUp_ = nullptr;
  QPushButton* btnDown_ = nullptr;
  QPushButton* btnClose_ = nullptr;
};

// Writes the server table to "RBL.xml" in the store's data folder (UTF-8, replaced in one
// step), reading it under RBLLock. Write failures reach the caller.
void KXSaveRBLServers(TdmAntiSpam& store);
