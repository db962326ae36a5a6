#pragma once
// The account being worked on. The main thread fills it from the account table
// (TdmMail::LoadCurrentAccount) while no check, bounce or delete phase runs; the account
// worker reads it while its phase runs. The phase event between the two orders the
// writes before the reads, so the record itself needs no lock. It is overwritten whole by
// every load and never cleared.

#include <cstdint>
#include <string>

// An account's incoming protocol as the account table stores it ("IncomingProtocol") and
// as the account dialog offers it (the index of its choice). The engine takes any value
// but ipPOP3 for IMAP.
enum TKXIncomingProtocol : std::int32_t { ipPOP3 = 0, ipIMAP = 1 };
inline constexpr bool IsIMAPProtocol(std::int32_t protocol) { return protocol != ipPOP3; }

class TKXCurrentAccount {
 public:
  std::string Name;               // "Account"
  std::string Email;              // "Email"
  std::int32_t IncomingProtocol = ipPOP3;  // see IsIMAPProtocol
  std::string Host;               // incoming server, POP3 and IMAP alike
  std::string SMTPHost;
  std::string UserName;           // incoming user name
  std::string Password;           // incoming password in the clear
  std::int32_t Port = 0;          // incoming port
  std::string SMTPUserName;
  std::string SMTPPassword;
  std::int32_t SMTPPort = 0;
  bool SMTPAuthRequired = false;
  bool SMTPUseNewSMTPLogonInfo = false;
  bool IMAPPollAllFolders = false;
  std::string IMAPRootFolder;     // never empty once set: an empty folder is "INBOX"
  bool IncomingSSL = false;       // TLS on the incoming connection
  bool SMTPSSL = false;

  void SetName(std::string value) { Name = std::move(value); }
  void SetEmail(std::string value) { Email = std::move(value); }
  void SetIncomingProtocol(std::int32_t value) { IncomingProtocol = value; }
  void SetHost(std::string value) { Host = std::move(value); }
  void SetSMTPHost(std::string value) { SMTPHost = std::move(value); }
  void SetUserName(std::string value) { UserName = std::move(value); }
  void SetPassword(std::string value);
  void SetPort(std::int32_t value) { Port = value; }
  void SetSMTPUserName(std::string value) { SMTPUserName = std::move(value); }
  void SetSMTPPassword(std::string value);
  void SetSMTPPort(std::int32_t value) { SMTPPort = value; }
  void SetSMTPAuthRequired(bool value) { SMTPAuthRequired = value; }
  void SetSMTPUseNewSMTPLogonInfo(bool value) { SMTPUseNewSMTPLogonInfo = value; }
  void SetIMAPPollAllFolders(bool value) { IMAPPollAllFolders = value; }
  void SetIMAPRootFolder(std::string value);
  void SetIncomingSSL(bool value) { IncomingSSL = value; }
  void SetSMTPSSL(bool value) { SMTPSSL = value; }
};

// The record of this process, created and freed by the controller.
extern TKXCurrentAccount* CurrentAccount;
