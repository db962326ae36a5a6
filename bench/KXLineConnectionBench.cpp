// Throughput of the line connection over loopback, plain and TLS (line reads, dot-stuffed
// captures, bulk byte reads), and the cost of checking and parsing one DNS reply.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/KXLineConnection.h"
#include "protocols/MlDNSResolver.h"

namespace {

// A self-signed certificate for 127.0.0.1, trusted through SSL_CERT_FILE.
struct BenchCertificate {
  std::string Dir, CertFile, KeyFile;
  BenchCertificate() {
    char pattern[] = "/tmp/letterbell-bench-XXXXXX";
    Dir = mkdtemp(pattern);
    CertFile = Dir + "/cert.pem";
    KeyFile = Dir + "/key.pem";
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // X.509 versions count from zero: 2 means version 3, the one that can carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago to an hour ahead, counted from the first TLS use, since the
    // certificate is made once per process.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    // The client connects to an address, not a name, so the alternative name is an IP entry.
    // CA:TRUE lets the certificate serve as its own trust root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      X509_add_ext(cert, extension, -1);
      X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(cert, key, EVP_sha256());
    FILE* file = fopen(CertFile.c_str(), "w");
    PEM_write_X509(file, cert);
    fclose(file);
    file = fopen(KeyFile.c_str(), "w");
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(file);
    X509_free(cert);
    EVP_PKEY_free(key);
    // OpenSSL reads this variable when it loads its default trust store, so it must be set before
    // a client does that.
    setenv("SSL_CERT_FILE", CertFile.c_str(), 1);
  }
  ~BenchCertificate() {
    unlink(CertFile.c_str());
    unlink(KeyFile.c_str());
    rmdir(Dir.c_str());
  }
};

const BenchCertificate& Certificate() {
  static BenchCertificate certificate;
  return certificate;
}

// Serves `payload` once to one client, plain or over TLS, then waits for it to hang up.
class PayloadServer {
 public:
  PayloadServer(std::string payload, bool tls) : payload_(std::move(payload)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one, which getsockname reads back below.
    bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listen_, 4);
    socklen_t length = sizeof address;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (tls) {
      context_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(context_, Certificate().CertFile.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(context_, Certificate().KeyFile.c_str(), SSL_FILETYPE_PEM);
    }
    // Started last, since Serve uses the socket and the TLS context. The socket already listens,
    // so a client that connects before accept is called waits in the queue.
    thread_ = std::thread([this] { Serve(); });
  }
  ~PayloadServer() {
    // Serve ends only after a client has come and gone, so the client must disconnect first. The
    // socket and context are released after the join because the thread uses them.
    thread_.join();
    close(listen_);
    if (context_) SSL_CTX_free(context_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // With SIGPIPE blocked, writing to a client that has gone fails with an error, which ends the
    // send loop, instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int fd = accept(listen_, nullptr, nullptr);
    SSL* ssl = nullptr;
    if (context_) {
      ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      SSL_accept(ssl);
    }
    std::string_view rest = payload_;
    while (!rest.empty()) {
      size_t chunk = std::min<size_t>(rest.size(), 1 << 16);
      long sent = ssl ? SSL_write(ssl, rest.data(), static_cast<int>(chunk)) : send(fd, rest.data(), chunk, 0);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<size_t>(sent));
    }
    char buffer[256];
    // Keeps the connection open until the client closes it or the read fails, so the client meets
    // no end of stream while it is still reading.
    while ((ssl ? SSL_read(ssl, buffer, sizeof buffer) : recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    if (ssl) SSL_free(ssl);
    close(fd);
  }

  std::string payload_;
  int listen_ = -1;
  int port_ = 0;
  // Null for plain TCP; Serve takes it as the sign to use TLS.
  SSL_CTX* context_ = nullptr;
  std::thread thread_;
};

std::string Lines(size_t count, bool stuffed) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // Every tenth line, from the first, starts with two dots, as dot-stuffing sends a line that
    // begins with one: 100,000 lines hold 10,000 of them.
    if (stuffed && i % 10 == 0) text += "..";
    text += "Received: from mail.example.org (mail.example.org [192.0.2.17]) by mx.example.net\r\n";
  }
  return text;
}

void Open(TKXLineConnection& connection, const PayloadServer& server, bool tls) {
  connection.SetHost("127.0.0.1");
  connection.SetPort(server.Port());
  connection.SetUseTls(tls);
  connection.Connect(5000);
}

void BM_ReadLn(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  if (tls) Certificate();
  const size_t count = 100000;
  std::string payload = Lines(count, false);
  for (auto _ : state) {
    state.PauseTiming();
    PayloadServer server(payload, tls);
    TKXLineConnection connection;
    Open(connection, server, tls);
    // Connecting and the TLS handshake stay outside the timing, but the server sends as soon as it
    // can, so some bytes may already be buffered when the clock starts.
    state.ResumeTiming();
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) bytes += connection.ReadLn().size();
    benchmark::DoNotOptimize(bytes);
    state.PauseTiming();
    // Ends the server's final read loop, which its destructor waits for.
    connection.Disconnect();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ReadLn)->Arg(0)->Arg(1)->ArgNames({"tls"})->Unit(benchmark::kMillisecond);

void BM_Capture(benchmark::State& state) {
  const size_t count = 100000;
  std::string payload = Lines(count, true) + ".\r\n";
  for (auto _ : state) {
    state.PauseTiming();
    PayloadServer server(payload, false);
    TKXLineConnection connection;
    Open(connection, server, false);
    state.ResumeTiming();
    auto lines = connection.Capture();
    benchmark::DoNotOptimize(lines.data());
    state.PauseTiming();
    connection.Disconnect();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond);

void BM_ReadBytes(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  if (tls) Certificate();
  std::string payload(32 << 20, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    PayloadServer server(payload, tls);
    TKXLineConnection connection;
    Open(connection, server, tls);
    state.ResumeTiming();
    // Asks for exactly the payload's 33,554,432 bytes, since the server does not close to mark the
    // end.
    benchmark::DoNotOptimize(connection.ReadBytes(payload.size()).size());
    state.PauseTiming();
    connection.Disconnect();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ReadBytes)->Arg(0)->Arg(1)->ArgNames({"tls"})->Unit(benchmark::kMillisecond);

// One block-list reply: the question repeated, two A answers, an NS and its address.
void BM_DnsReply(benchmark::State& state) {
  TMlDNSResolver resolver;
  resolver.CreateQuery("2.0.0.127.zen.example");
  const std::string& query = resolver.Query();
  auto u16 = [](unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
  // Lays out one resource record: owner, type, class 1, the time to live as two 16-bit halves (0
  // and 300 for 300 seconds), then the data's length and the data.
  auto record = [&](const std::string& owner, unsigned type, const std::string& data) {
    return owner + u16(type) + u16(1) + u16(0) + u16(300) + u16(static_cast<unsigned>(data.size())) + data;
  };
  // A compressed name: the top two bits mark a pointer and the rest is offset 12, where the
  // question's name begins right after the header.
  std::string owner = u16(0xC00C);
  // The id and question are copied from the query, as in a real reply. The pointer C0 1A is offset
  // 26: from 12, the labels 2, 0, 0, 127 and zen take 2+2+2+4+4 bytes, so it lands on example and
  // the name reads ns.example. Lengths go with the literals because the zero bytes in some would
  // cut them short.
  std::string reply = query.substr(0, 2) + u16(0x8180) + u16(1) + u16(2) + u16(1) + u16(1) + query.substr(12) +
                      record(owner, 1, std::string("\x7F\x00\x00\x02", 4)) +
                      record(owner, 1, std::string("\x7F\x00\x00\x04", 4)) +
                      record(owner, 2, std::string("\x02ns\xC0\x1A", 5)) +
                      record(std::string("\x02ns\xC0\x1A", 5), 1, std::string("\xC0\x00\x02\x35", 4));
  for (auto _ : state) {
    std::string reason;
    bool accepted = resolver.IsReplyToQuery(reply, reason);
    resolver.FillResult(reply);
    benchmark::DoNotOptimize(accepted);
    benchmark::DoNotOptimize(resolver.QueryResult().Count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DnsReply);

}  // namespace

BENCHMARK_MAIN();
