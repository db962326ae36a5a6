/*
 * Gives the in-memory, file and connection streams their reading and writing. The two string
 * readers keep a position that only moves forward, so each call continues where the last one
 * stopped; the connection classes hold no position and pass every call on to the connection they
 * refer to.
 */
#include "protocols/MlStream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/KXException.h"
#include "platform/KXLineConnection.h"

std::string TMlLineSource::ReadBytes(size_t) { throw EMlException("This source offers lines only."); }

std::string TMlStringLineSource::ReadLn() {
  if (pos_ >= data_.size()) throw EMlClosedSocket(kConnectionClosedGracefully);
  size_t lf = data_.find('\n', pos_);
  size_t end = lf == std::string::npos ? data_.size() : lf;
  size_t next = lf == std::string::npos ? data_.size() : lf + 1;
  if (end > pos_ && data_[end - 1] == '\r') --end;
  // Thrown before pos_ moves, so the next call meets the same long line again; the limit counts
  // neither the LF nor the CR before it.
  if (end - pos_ > maxLineLength_) throw EMlReadLnMaxLineLengthExceeded("Max line length exceeded.");
  std::string line = data_.substr(pos_, end - pos_);
  pos_ = next;
  ++lines_;
  return line;
}

std::string TMlStringLineSource::ReadBytes(size_t count) {
  // Written as a subtraction because pos_ + count could wrap for a huge count. With too few bytes
  // left the rest is dropped and the source stands at its end.
  if (count > data_.size() - pos_) {
    pos_ = data_.size();
    throw EMlClosedSocket(kConnectionClosedGracefully);
  }
  std::string bytes = data_.substr(pos_, count);
  pos_ += count;
  return bytes;
}

size_t TMlStringByteSource::Read(char* buffer, size_t count) {
  size_t n = std::min(count, data_.size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

TMlFileByteSource::TMlFileByteSource(const std::string& path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) throw EOSError("Cannot open file \"" + path + "\": " + std::strerror(errno));
}

TMlFileByteSource::~TMlFileByteSource() {
  if (file_) std::fclose(file_);
}

size_t TMlFileByteSource::Read(char* buffer, size_t count) { return std::fread(buffer, 1, count, file_); }

TMlFileSink::~TMlFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void TMlFileSink::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EOSError("Cannot write file \"" + path_ + "\": " + std::strerror(errno));
    }
    // write() may take only part of the data, so the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<size_t>(n);
  }
}

std::string TMlConnectionLineSource::ReadLn() { return connection_.ReadLn(); }

std::string TMlConnectionLineSource::ReadBytes(size_t count) { return connection_.ReadBytes(count); }

void TMlConnectionSink::Write(std::string_view data) { connection_.Write(data); }
