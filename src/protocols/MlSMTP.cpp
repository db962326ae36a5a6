/*
 * Runs an SMTP session: Connect introduces the client and collects the login schemes the server
 * offers, and Send, which needs that connection, delivers one letter. Send logs in when a login
 * type is set, the server offered it and didAuthenticate_ is still false, so several letters share
 * one login. A refused command leaves the connection open for the next letter, while any other
 * failure during the exchange closes it.
 */
#include "protocols/MlSMTP.h"

#include <algorithm>

#include "protocols/MlCoder.h"
#include "protocols/MlUtils.h"

using namespace ml;

std::string MlSmtpPath(std::string_view address) {
  // The length 5 is given so that the NUL counts as one of the characters; a plain literal would
  // end before it. A bracket would close the path early, and CR or LF would start a new command.
  // An empty address passes and gives "<>".
  if (address.find_first_of(std::string_view("<>\r\n\0", 5)) != std::string_view::npos)
    throw EMlUnsafeArgument("The address \"" + std::string(address.substr(0, address.find_first_of("\r\n"))) +
                            "\" cannot be used in an SMTP command.");
  return "<" + std::string(address) + ">";
}

TMlSMTP::TMlSMTP() { SetPort(25); }

void TMlSMTP::Assign(const TMlSMTP& source) {
  SetAuthenticationType(source.authenticationType_);
  SetHost(source.Host());
  mailAgent_ = source.mailAgent_;
  password_ = source.password_;
  SetPort(source.Port());
  username_ = source.username_;
}

void TMlSMTP::SetAuthenticationType(TAuthenticationType type) {
  authenticationType_ = type;
  // The schemes are read from the EHLO reply alone, so atLogin needs EHLO. SetUseEhlo keeps the
  // same rule from the other side by dropping the login type.
  if (type == atLogin) useEhlo_ = true;
}

void TMlSMTP::SetUseEhlo(bool on) {
  useEhlo_ = on;
  if (!on) authenticationType_ = atNone;
}

std::string TMlSMTP::HeloText() const { return heloName_.empty() ? LocalHostName() : heloName_; }

void TMlSMTP::Connect(int timeoutMilliseconds) {
  CheckCommandText(HeloText());
  TMlMessageClient::Connect(timeoutMilliseconds);
  try {
    GetResponse({220});
    // Schemes of an earlier connection must not survive, above all when the HELO path below
    // collects none.
    authSchemes_.clear();
    const std::string name = HeloText();
    // Without allowed codes a refused EHLO does not raise, and the older HELO gets its turn.
    if (useEhlo_ && SendCommand("EHLO " + name) == 250) {
      CollectAuthSchemes();
      return;
    }
    SendCommand("HELO " + name, {250});
  } catch (...) {
    Disconnect();
    throw;
  }
}

void TMlSMTP::CollectAuthSchemes() {
  for (const std::string& text : LastReply().TextLines) {
    std::string line = UpperCase(text);
    if (!StartsText("AUTH ", line) && !StartsText("AUTH=", line)) continue;
    // Both spellings are reduced to blank-separated words: "AUTH LOGIN PLAIN" leaves " LOGIN
    // PLAIN" and "AUTH=LOGIN" leaves " LOGIN". Empty words and repeats are skipped, so the two
    // lines together give LOGIN and PLAIN.
    std::string rest = line.substr(4);
    std::replace(rest.begin(), rest.end(), '=', ' ');
    std::string_view words = rest;
    while (!words.empty()) {
      std::string word(Trim(Fetch(words, ' ')));
      if (!word.empty() && std::find(authSchemes_.begin(), authSchemes_.end(), word) == authSchemes_.end())
        authSchemes_.push_back(std::move(word));
    }
  }
}

void TMlSMTP::Disconnect() {
  if (Connected()) {
    try {
      WriteLn("QUIT");
    } catch (...) {
      // The connection is going anyway.
    }
  }
  TMlMessageClient::Disconnect();
  // The login ends with the connection, so the next one has to log in again.
  didAuthenticate_ = false;
}

bool TMlSMTP::IsAuthProtocolAvailable(TAuthenticationType type) const {
  return type == atLogin && std::find(authSchemes_.begin(), authSchemes_.end(), "LOGIN") != authSchemes_.end();
}

bool TMlSMTP::Authenticate() {
  if (authenticationType_ == atLogin) {
    SendCommand("AUTH LOGIN", {334});
    SendCommand(EncodeString<TMlEncoderMIME>(username_), {334});
    SendCommand(EncodeString<TMlEncoderMIME>(password_), {235});
  }
  // A refused step raises before this point, so the next Send tries the login again.
  didAuthenticate_ = true;
  return authenticationType_ == atLogin;
}

void TMlSMTP::Send(TMlMessage& message) {
  // Every path is checked before the transaction starts.
  const std::string from = MlSmtpPath(message.From.Address);
  std::vector<std::string> recipients;
  for (const TMlEMailAddressList* list : {&message.Recipients, &message.CCList, &message.BccList})
    for (size_t i = 0; i < list->Count(); ++i) recipients.push_back(MlSmtpPath((*list)[i].Address));

  try {
    // Clears what a letter refused halfway may have left on the open session. Its reply code is
    // not checked.
    SendCommand("RSET");
    if (authenticationType_ != atNone && IsAuthProtocolAvailable(authenticationType_) && !didAuthenticate_)
      Authenticate();
    SendCommand("MAIL FROM:" + from, {250});
    // One refused recipient raises before DATA, so nobody gets the letter.
    for (const std::string& path : recipients) SendCommand("RCPT TO:" + path, {250, 251});
    SendCommand("DATA", {354});
    // Removes repeated headers too, looking up the index afresh because each deletion shifts the
    // rest. The caller's message itself is changed.
    while (message.ExtraHeaders.IndexOfName("X-Mailer") >= 0)
      message.ExtraHeaders.Delete(static_cast<size_t>(message.ExtraHeaders.IndexOfName("X-Mailer")));
    if (!mailAgent_.empty()) message.ExtraHeaders.SetValues("X-Mailer", mailAgent_);
    SendMsg(message);
    SendCommand(".", {250});
  } catch (const EMlProtocolReplyError&) {
    // The server said no and waits for the next command: the session is still in step.
    throw;
  } catch (...) {
    // Cut off inside the exchange (a time-out, a file that could not be read in the middle
    // of the data...): the session is out of step. Closing without the end line (and
    // without a QUIT that would only be more data) makes the server drop the letter.
    TMlMessageClient::Disconnect();
    didAuthenticate_ = false;
    throw;
  }
}

void TMlSMTP::Expand(std::string_view name) { SendCommand("EXPN " + std::string(name), {250, 251}); }

std::string TMlSMTP::Verify(std::string_view name) {
  SendCommand("VRFY " + std::string(name), {250, 251});
  return LastReply().TextLines.empty() ? std::string() : LastReply().TextLines[0];
}
