#pragma once
// The SMTP client (RFC 5321) that sends the returned-mail letters: greeting, EHLO with a
// fall-back to HELO, AUTH LOGIN when asked for and offered, then one complete mail
// transaction (RSET, MAIL, RCPT..., DATA, the letter, ".") per letter. Implicit TLS only
// (set UseTls before connecting); no STARTTLS, no pipelining, no other extension.
//
// Threads: the client belongs to the thread that uses it. To break off a blocked exchange
// from another thread call Abort(); the owner's call then fails with EMlNotConnected.

#include <string>
#include <string_view>
#include <vector>

#include "protocols/MlMessageClient.h"

enum TAuthenticationType { atNone = 0, atLogin = 1 };

class TMlSMTP : public TMlMessageClient {
 public:
  TMlSMTP();

  // Copies the authentication type, host, mail agent, password, port and user name.
  void Assign(const TMlSMTP& source);

  const std::string& Username() const { return username_; }
  void SetUsername(std::string value) { username_ = std::move(value); }
  const std::string& Password() const { return password_; }
  void SetPassword(std::string value) { password_ = std::move(value); }
  TAuthenticationType AuthenticationType() const { return authenticationType_; }
  // atLogin also switches UseEhlo on.
  void SetAuthenticationType(TAuthenticationType type);
  bool UseEhlo() const { return useEhlo_; }
  // Switching it off also sets the authentication type to atNone.
  void SetUseEhlo(bool on);
  // The name given in EHLO/HELO; the local host name when empty.
  const std::string& HeloName() const { return heloName_; }
  void SetHeloName(std::string value) { heloName_ = std::move(value); }
  // The "X-Mailer" header of every letter; none when empty.
  const std::string& MailAgent() const { return mailAgent_; }
  void SetMailAgent(std::string value) { mailAgent_ = std::move(value); }

  // The AUTH schemes of the last EHLO reply, upper case, without duplicates.
  const std::vector<std::string>& AuthSchemes() const { return authSchemes_; }
  bool DidAuthenticate() const { return didAuthenticate_; }

  // Opens the connection, reads the 220 greeting, EHLO (any reply; 250 collects the AUTH
  // schemes) or HELO (250). Any failure after the connection opened closes it again (with
  // "QUIT") and raises the same error.
  void Connect(int timeoutMilliseconds = -1) override;
  // "QUIT" (reply not read) while connected, then closes; forgets the authentication.
  // Never raises.
  void Disconnect() override;

  bool IsAuthProtocolAvailable(TAuthenticationType type) const;
  // AUTH LOGIN with the user name and password (334, 334, 235). True with atLogin.
  bool Authenticate();
  // One mail transaction: RSET, AUTH when needed, MAIL FROM, RCPT TO for To, Cc and Bcc,
  // DATA, the letter, ".". A refused reply raises EMlProtocolReplyError and leaves the
  // session ready for the next letter; any other failure closes the connection, so that
  // no half-written letter can be delivered.
  void Send(TMlMessage& message);
  // EXPN name (250 or 251).
  void Expand(std::string_view name);
  // VRFY name (250 or 251): the reply's first text line.
  std::string Verify(std::string_view name);

 private:
  void CollectAuthSchemes();
  std::string HeloText() const;

  std::string username_;
  std::string password_;
  TAuthenticationType authenticationType_ = atNone;
  bool useEhlo_ = true;
  std::string heloName_;
  std::string mailAgent_;
  std::vector<std::string> authSchemes_;
  bool didAuthenticate_ = false;
};

// The address as it goes between angle brackets in MAIL FROM and RCPT TO. Raises
// EMlUnsafeArgument for an address holding angle brackets, CR, LF or NUL, which could
// end the path early and add parameters or commands of its own.
std::string MlSmtpPath(std::string_view address);
