#pragma once
// The small stream interfaces the coders work on. A connection and an in-memory text
// both offer lines (message decoders read them); files and texts offer bytes (message
// encoders read them); connections, files and texts take bytes (decoders and encoders
// write into them).

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

class TKXLineConnection;

// Lines of a message as a server sends them.
class TMlLineSource {
 public:
  virtual ~TMlLineSource() = default;
  // The next line without its LF and a CR before it. Raises at the end of the data
  // (EMlClosedSocket) and for a line longer than the source allows
  // (EMlReadLnMaxLineLengthExceeded), so a reader can never loop past the end.
  virtual std::string ReadLn() = 0;
  // Exactly `count` bytes; raises like ReadLn when the data ends first. Sources that offer
  // only lines raise EMlException.
  virtual std::string ReadBytes(size_t count);
};

// Lines out of a text held in memory.
class TMlStringLineSource : public TMlLineSource {
 public:
  static constexpr size_t kDefaultMaxLineLength = 16384;
  explicit TMlStringLineSource(std::string data, size_t maxLineLength = kDefaultMaxLineLength)
      : data_(std::move(data)), maxLineLength_(maxLineLength) {}
  std::string ReadLn() override;
  std::string ReadBytes(size_t count) override;
  bool AtEnd() const { return pos_ >= data_.size(); }
  size_t LinesRead() const { return lines_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t maxLineLength_;
  size_t lines_ = 0;
};

class TMlByteSource {
 public:
  virtual ~TMlByteSource() = default;
  // Up to `count` bytes into `buffer`; 0 at the end.
  virtual size_t Read(char* buffer, size_t count) = 0;
};

class TMlStringByteSource : public TMlByteSource {
 public:
  explicit TMlStringByteSource(std::string_view data) : data_(data) {}
  size_t Read(char* buffer, size_t count) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads a file; raises EOSError naming the file when it cannot be opened.
class TMlFileByteSource : public TMlByteSource {
 public:
  explicit TMlFileByteSource(const std::string& path);
  ~TMlFileByteSource() override;
  TMlFileByteSource(const TMlFileByteSource&) = delete;
  TMlFileByteSource& operator=(const TMlFileByteSource&) = delete;
  size_t Read(char* buffer, size_t count) override;

 private:
  std::FILE* file_ = nullptr;
};

class TMlByteSink {
 public:
  virtual ~TMlByteSink() = default;
  virtual void Write(std::string_view data) = 0;
};

class TMlStringSink : public TMlByteSink {
 public:
  void Write(std::string_view data) override { Data.append(data); }
  std::string Data;
};

// Appends to an open file descriptor (owned: closed with the sink).
class TMlFileSink : public TMlByteSink {
 public:
  explicit TMlFileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TMlFileSink() override;
  TMlFileSink(const TMlFileSink&) = delete;
  TMlFileSink& operator=(const TMlFileSink&) = delete;
  void Write(std::string_view data) override;  // raises EOSError on a failed write
  size_t Size() const { return size_; }

 private:
  int fd_;
  std::string path_;
  size_t size_ = 0;
};

// The lines of a connection, for the message decoders.
class TMlConnectionLineSource : public TMlLineSource {
 public:
  explicit TMlConnectionLineSource(TKXLineConnection& connection) : connection_(connection) {}
  std::string ReadLn() override;
  std::string ReadBytes(size_t count) override;

 private:
  TKXLineConnection& connection_;
};

// Bytes written onto a connection as they stand, for the message encoders.
class TMlConnectionSink : public TMlByteSink {
 public:
  explicit TMlConnectionSink(TKXLineConnection& connection) : connection_(connection) {}
  void Write(std::string_view data) override;

 private:
  TKXLineConnection& connection_;
};
