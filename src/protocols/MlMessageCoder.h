#pragma once
// Message part decoders (they recognise where a MIME part or a UUE block begins and read
// it off the line source) and message encoders (they write an attachment), with the two
// process-wide registries that hold them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/MlStream.h"

class TMlMessage;

enum TMlMessagePartType { mcptUnknown = 0, mcptText = 1, mcptAttachment = 2 };

class TMlMessageDecoder {
 public:
  explicit TMlMessageDecoder(TMlMessage& message) : message_(message) {}
  virtual ~TMlMessageDecoder() = default;

  // The part header as "name=value" lines.
  std::vector<std::string> Headers;
  std::string Filename;  // a name to show; never a path
  TMlMessagePartType PartType = mcptUnknown;
  TMlLineSource* SourceStream = nullptr;  // set by the reader; not owned

  // Reads the part's content into `destination`. Sets `messageEnd` when the message end
  // line was met. Returns the decoder of the next part, or none.
  virtual std::unique_ptr<TMlMessageDecoder> ReadBody(TMlByteSink& destination, bool& messageEnd) = 0;
  virtual void ReadHeader() {}

  // The value of a "name=value" header line, the name compared ignoring case.
  std::string HeaderValue(std::string_view name) const;

 protected:
  std::string ReadLine();
  TMlMessage& message_;
};

class TMlMessageDecoderInfo {
 public:
  virtual ~TMlMessageDecoderInfo() = default;
  virtual std::unique_ptr<TMlMessageDecoder> CheckForStart(TMlMessage& message, const std::string& line) = 0;
};

class TMlMessageEncoder {
 public:
  virtual ~TMlMessageEncoder() = default;
  std::string Filename;
  int PermissionCode = 660;
  virtual void Encode(TMlByteSource& source, TMlByteSink& destination) = 0;
  // Opens the file for reading and encodes it.
  void EncodeFile(const std::string& path, TMlByteSink& destination);
};

class TMlMessageEncoderInfo {
 public:
  virtual ~TMlMessageEncoderInfo() = default;
  virtual std::unique_ptr<TMlMessageEncoder> CreateEncoder() const = 0;
  virtual void InitializeHeaders(TMlMessage&) const {}
};

// A MIME part (or, for a message whose whole body is transfer-encoded, that body).
class TMlMessageDecoderMIME : public TMlMessageDecoder {
 public:
  explicit TMlMessageDecoderMIME(TMlMessage& message, std::string firstLine = {}, bool hasFirstLine = false);
  std::unique_ptr<TMlMessageDecoder> ReadBody(TMlByteSink& destination, bool& messageEnd) override;
  void ReadHeader() override;
  const std::string& MIMEBoundary() const { return boundary_; }
  bool BodyEncoded() const { return bodyEncoded_; }

 private:
  std::string boundary_;
  bool bodyEncoded_ = false;
  std::string firstLine_;
  bool hasFirstLine_ = false;
};

class TMlMessageDecoderUUE : public TMlMessageDecoder {
 public:
  using TMlMessageDecoder::TMlMessageDecoder;
  std::unique_ptr<TMlMessageDecoder> ReadBody(TMlByteSink& destination, bool& messageEnd) override;
};

class TMlMessageDecoderInfoMIME : public TMlMessageDecoderInfo {
 public:
  std::unique_ptr<TMlMessageDecoder> CheckForStart(TMlMessage& message, const std::string& line) override;
};

class TMlMessageDecoderInfoUUE : public TMlMessageDecoderInfo {
 public:
  std::unique_ptr<TMlMessageDecoder> CheckForStart(TMlMessage& message, const std::string& line) override;
};

class TMlMessageEncoderMIME : public TMlMessageEncoder {
 public:
  void Encode(TMlByteSource& source, TMlByteSink& destination) override;
};

class TMlMessageEncoderUUE : public TMlMessageEncoder {
 public:
  void Encode(TMlByteSource& source, TMlByteSink& destination) override;
};

class TMlMessageEncoderXXE : public TMlMessageEncoder {
 public:
  void Encode(TMlByteSource& source, TMlByteSink& destination) override;
};

class TMlMessageEncoderInfoMIME : public TMlMessageEncoderInfo {
 public:
  std::unique_ptr<TMlMessageEncoder> CreateEncoder() const override { return std::make_unique<TMlMessageEncoderMIME>(); }
  void InitializeHeaders(TMlMessage& message) const override;
};

class TMlMessageEncoderInfoUUE : public TMlMessageEncoderInfo {
 public:
  std::unique_ptr<TMlMessageEncoder> CreateEncoder() const override { return std::make_unique<TMlMessageEncoderUUE>(); }
};

class TMlMessageEncoderInfoXXE : public TMlMessageEncoderInfo {
 public:
  std::unique_ptr<TMlMessageEncoder> CreateEncoder() const override { return std::make_unique<TMlMessageEncoderXXE>(); }
};

// The registries. They are filled once by MlRegisterMessageCoders (called at start-up;
// every lookup makes sure it has run) and only read afterwards.
class TMlMessageDecoderList {
 public:
  static void RegisterDecoder(std::string name, std::unique_ptr<TMlMessageDecoderInfo> info);
  // Asks every registered decoder, in order of registration; the first answer wins.
  static std::unique_ptr<TMlMessageDecoder> CheckForStart(TMlMessage& message, const std::string& line);
  static std::vector<std::string> Names();
};

class TMlMessageEncoderList {
 public:
  static void RegisterEncoder(std::string name, std::unique_ptr<TMlMessageEncoderInfo> info);
  // Raises EMlException "Message encoder not found: NAME" for an unknown name.
  static const TMlMessageEncoderInfo& ByName(std::string_view name);
  static std::vector<std::string> Names();
};

// Registers the decoders "MIME" and "UUE" and the encoders "MIME", "UUE" and "XXE".
// Runs once; later calls do nothing.
void MlRegisterMessageCoders();

// The part type and the file name that a part's content type and disposition give.
void MlPartTypeAndFileName(std::string_view contentType, std::string_view disposition, TMlMessagePartType& type,
                           std::string& fileName);
