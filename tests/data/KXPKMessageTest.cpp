/*
 * Checks how a worker thread reports errors and statuses to a controller window that lives on the
 * main thread. A recorder stands in for the window, and the main thread must keep serving messages
 * while the worker runs, because a status holds its sender until it has been handled.
 */
#include "data/KXPKMessage.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <thread>

#include "data/MessageRecorder.h"
#include "fixtures/KXTestQtApp.h"

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXPKMessageTest"));

TEST(KXPKMessage, NumbersKeepTheirMeaning) {
  struct Case {
    unsigned msg, number;
  } cases[] = {
      {WM_PK_HEADER, 2125},     {WM_PK_RBLRESULT, 2126}, {WM_PK_BOUNCED, 2128},    {WM_PK_REMOVED, 2129},
      {WM_PK_PHASEDONE, 2130},  {WM_PK_ERROR, 2131},     {WM_PK_STATUS, 2132},     {WM_PK_CONTENT, 2133},
      {WM_PK_GRIDFREEZE, 2136}, {WM_PK_OPENCONTENT, 2137}, {WM_PK_OPENHEADER, 2138},
  };
  for (const Case& c : cases) EXPECT_EQ(c.msg, c.number);
}

TEST(KXPKMessage, ErrorsArePostedAndStatusesWaitedFor) {
  kx::EndMessageShutdown();
  kxbuffertest::Recorder recorder;
  SetControllerWindow(recorder.Handle());
  std::atomic<bool> sent{false};
  std::thread worker([&] {
    PostError("Work: connection refused");
    SendStatus(3, "Verified message 1 of 2", 2);
    // The status was handled before the send returned, the error before it.
    sent = recorder.Statuses().size() == 1 && recorder.Errors().size() == 1;
    // Comes after the store to sent, so that the woken main thread finds its condition true.
    kx::WakeMessageWaiters();
  });
  // Serves messages while it waits; a plain join here would leave the worker stuck in SendStatus.
  ASSERT_TRUE(kx::WaitServingMessages([&] { return sent.load(); }, std::chrono::seconds(10)));
  worker.join();
  EXPECT_EQ(recorder.Errors(), std::vector<std::string>{"Work: connection refused"});
  auto statuses = recorder.Statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].Kind, 3);
  EXPECT_EQ(statuses[0].Text, "Verified message 1 of 2");
  EXPECT_EQ(statuses[0].Clear, 2);
  auto records = recorder.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Msg, WM_PK_ERROR);
  EXPECT_EQ(records[1].Msg, WM_PK_STATUS);

  // Nobody to tell: both return at once.
  SetControllerWindow(0);
  PostError("lost");
  SendStatus(0, "lost", 0);
  // Delivers whatever might still be queued, so an unchanged count of two shows that nothing was
  // posted.
  kx::ProcessMessages();
  EXPECT_EQ(recorder.Records().size(), 2u);
}

}  // namespace
