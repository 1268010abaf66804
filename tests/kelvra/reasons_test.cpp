// Why Kelvra's port or a job failed: reported beside the status lines (the
// program writes them to standard error), which stay exactly as they were.
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"

namespace kelvra::testing {
namespace {

using vork::termsim::ParseFault;
using vork::testing::SimulatedTerminal;

bool Contains(const std::vector<std::string>& reasons, const std::string& text) {
  for (const auto& reason : reasons) {
    if (reason.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Reasons, APortThatCannotBeOpenedIsNamedWithItsError) {
  TempDir missing;
  const std::string device = (missing.path() / "ttyGONE").string();
  ::setenv("VORK_COM1", device.c_str(), 1);
  Kelvra k;
  k.Start();
  ::unsetenv("VORK_COM1");
  EXPECT_EQ(k.status, std::vector<std::string>{"+ Can't Open Com1"});
  ASSERT_EQ(k.Reasons().size(), 1u);
  EXPECT_EQ(k.Reasons()[0].rfind("cannot listen on COM1 (" + device + "): ", 0), 0u)
      << k.Reasons()[0];
  EXPECT_GT(k.Reasons()[0].size(), ("cannot listen on COM1 (" + device + "): ").size())
      << "the port's own error";
}

TEST(Reasons, AJobSaysWhyItsLinkDidNotStartOrAFileWasNotCopied) {
  SimulatedTerminal terminal(1);
  Kelvra k;
  k.Start();
  WriteText(terminal.root() / "a.txt", "a");

  // The terminal answers the probe with a length it cannot have.
  terminal.sim().AddFault(*ParseFault("wronglen:code=0#1"));
  ASSERT_TRUE(Request(terminal.sim(), "@a.txt#"));
  ASSERT_TRUE(k.WaitForStatus("+ RPC Start Fail.", 0, 10s));
  ASSERT_TRUE(k.WaitForReason("COM1: the link did not start: ", 10s));
  EXPECT_TRUE(Contains(k.Reasons(), "the terminal answered with a length the call cannot take"));
  ASSERT_TRUE(PumpUntil([&] { return k.form().Listening(); }, 10s));

  // A missing file and a name that would leave the folder; a third is copied.
  terminal.sim().ClearFaults();
  const std::size_t from = k.status.size();
  ASSERT_TRUE(Request(terminal.sim(), "@missing.txt;../x.txt;a.txt#"));
  ASSERT_TRUE(k.WaitForStatus("panel: Idlesse", from, 30s));
  const std::vector<std::string> job(k.status.begin() + static_cast<std::ptrdiff_t>(from),
                                     k.status.end());
  EXPECT_EQ(job, (std::vector<std::string>{
                     "+ Received valid char. Starting.....", "panel: Starting...", "+ Running...",
                     "panel: Connected", "+ Uploading -> missing.txt", "+ Uploading -> ../x.txt",
                     "+ Uploading -> a.txt", "~ Uploading -> a.txt ...OK!", "+ Finish.",
                     "+ Please Quit Rpc Status on ZR612.", "clear", "panel: Idlesse"}))
      << "the status lines stay as they are";
  const auto reasons = k.Reasons();
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_EQ(reasons[1],
            "upload missing.txt: the terminal answered that the operation failed: "
            "open QMT:\\missing.txt");
  EXPECT_EQ(reasons[2], "upload ../x.txt: not copied: the name would leave the transfer folder");
}

}  // namespace
}  // namespace kelvra::testing
