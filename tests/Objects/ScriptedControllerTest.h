#pragma once
// A test with a controller on its own data folder: the scripted account worker over the
// mailboxes in `shared`, no block-list server in use, automatic processing and the mail
// client launch off. The settings store is a file of the test's own (the controller
// records its data-upgrade level there).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Objects/PostkeeperTestSupport.h"
#include "platform/KXAppState.h"
#include "platform/KXRegistry.h"

namespace kxpktest {

class ScriptedControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::EndMessageShutdown();
    kx::SetApplicationTerminating(false);
    kx::desktop::SetTestMode(true);
    TKXAntiSpam::SetDNSServer("127.0.0.1");
    kx::SetRegistryFile(folder.File("registry.txt"));
    shared = std::make_shared<ScriptedWorker::Shared>();
    TKXPostkeeperSetup setup;
    setup.DataFolder = folder.Path() + "/";
    setup.Workers.AccountWorker = [this](TKXPostkeeper& controller) -> std::unique_ptr<TKXAccountWorker> {
      return std::make_unique<ScriptedWorker>(controller, shared);
    };
    pk = std::make_unique<TKXPostkeeper>(setup);
    UseNoBlockLists(*dmAntiSpam);
    AppSettings->AutoProcess = false;
    AppSettings->GeneralLaunchMailClient = false;
  }
  void TearDown() override {
    pk.reset();
    kx::SetRegistryFile("");
  }

  bool CheckEnded() {
    return RunUntil([this] { return pk->AccountsDone && !pk->CheckPhase && !dmMail->CheckingShown; });
  }
  bool ProcessingEnded() {
    return RunUntil([this] { return !pk->Processing() && !pk->BouncePhase && !pk->DeletePhase; });
  }
  // Makes the mail-list row with that subject the current one; false when there is none.
  bool LocateSubject(const std::string& subject) {
    for (size_t i = 0; i < dmMail->cdsMail.RowCount(); ++i) {
      if (dmMail->cdsMail.RowAt(i).AsString("Subject") == subject)
        return dmMail->cdsMail.GotoRow(dmMail->cdsMail.RowAt(i).Id());
    }
    return false;
  }

  kxtest::TempDir folder;
  std::shared_ptr<ScriptedWorker::Shared> shared;
  std::unique_ptr<TKXPostkeeper> pk;
};

}  // namespace kxpktest
