#pragma once
// A scripted server for the protocol client tests: it greets, answers every line the
// client sends through a responder (or a fixed list of replies) and records each line, so a
// test can check the exact exchange. Empty replies send nothing; kHangUp ends the
// connection the way a server that gives up does.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/KXScriptedServer.h"

class MlDialogueServer {
 public:
  using Responder = std::function<std::string(const std::string& line)>;
  using Steps = std::vector<std::pair<std::string, std::string>>;

  // A reply that closes the connection instead of answering.
  static constexpr const char* kHangUp = "\x01hang up";

  MlDialogueServer(std::string greeting, Responder responder)
      : server_([this, greeting, responder](KXTestPeer& peer) {
          peer.Send(greeting);
          std::string line;
          while (peer.ReadLine(line)) {
            Record(line);
            std::string reply = responder(line);
            if (reply == kHangUp) {
              peer.Close();
              break;
            }
            if (!reply.empty()) peer.Send(reply);
          }
          done_.set_value();
        }) {}

  // Answers the n-th line with the n-th reply (the expected command is only documentation:
  // Received() shows what really came); lines after the last step get no answer.
  MlDialogueServer(std::string greeting, Steps steps)
      : MlDialogueServer(std::move(greeting), [steps, n = size_t(0)](const std::string&) mutable {
          return n < steps.size() ? steps[n++].second : std::string();
        }) {}

  int Port() const { return server_.Port(); }
  int Accepted() const { return server_.Accepted(); }

  // Every line the client sent; waits for the client to hang up.
  std::vector<std::string> Received() {
    if (server_.Accepted() > 0 && !waited_) {
      EXPECT_EQ(doneFuture_.wait_for(std::chrono::seconds(15)), std::future_status::ready);
      waited_ = true;
    }
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void Record(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::promise<void> done_;
  std::future<void> doneFuture_ = done_.get_future();
  bool waited_ = false;
  KXScriptedServer server_;  // last: its thread stops before the members it uses go
};
