// The port scan against simulated devices on pseudo-terminals. Each scan takes real time (a
// missing port 0.1 s, a silent one 1.1 s), so the cases are few and chosen to show a fault.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_support.h"

namespace app_test {
namespace {

using corvane_sim::Mode;
using ScanOnPty = DetectorTest;

TEST_F(ScanOnPty, AutoDetectStopsAtTheFirstDeviceThatAnswers) {
  auto& com3 = AddDevice(3);
  auto& com4 = AddDevice(4);  // would answer too, if the scan went on
  auto& com16 = AddDevice(16);

  EXPECT_TRUE(form_->DetectConnection());

  EXPECT_EQ(form_->lbPrompt->Caption(), "Found Corvane at COM3.");
  EXPECT_EQ(form_->cbPort->Text(), "COM3");
  EXPECT_EQ(prompts_, (std::vector<std::string>{"Detecting...", "Found Corvane at COM3."}));
  EXPECT_EQ(ports_, (std::vector<std::string>{"COM1", "COM2", "COM3"}));
  EXPECT_FALSE(form_->Comm1->IsOpen());
  EXPECT_EQ(form_->Comm1->DeviceName(), "COM3");
  EXPECT_EQ(form_->Comm1->BaudRate(), comm::cbr9600);
  EXPECT_EQ(Received(com3), "?");
  EXPECT_EQ(Received(com4), "");
  EXPECT_EQ(Received(com16), "");
  EXPECT_FALSE(form_->cbPort->Enabled()) << "the scan leaves the port box's state alone";
}

// What corvane-detect --verbose is told about each port; the window sets no observer, and one
// that is set changes nothing the window shows.
TEST_F(ScanOnPty, TheAttemptObserverHearsWhatCameOfEachPort) {
  EXPECT_FALSE(form_->OnPortAttempt) << "the window scans without an observer";
  // COM1 missing; COM2 a regular file; COM3 a character device that is no serial port; COM4
  // held by another opener; COM5 another answer; COM6 a Corvane.
  std::ofstream(portMap_.path() / "file") << "text";
  std::filesystem::create_symlink(portMap_.path() / "file", portMap_.path() / "com2");
  std::filesystem::create_symlink("/dev/null", portMap_.path() / "com3");
  AddDevice(4, Mode::kSilent);
  comm::TComm holder(nullptr);
  holder.SetDeviceName("COM4");
  holder.Open();
  auto& com5 = AddDevice(5, Mode::kOther, 'x');
  auto& com6 = AddDevice(6);

  std::vector<PortAttempt> attempts;
  form_->OnPortAttempt = [&](const PortAttempt& attempt) {
    EXPECT_FALSE(form_->Comm1->IsOpen()) << "told once the port is closed again";
    attempts.push_back(attempt);
  };
  EXPECT_TRUE(form_->DetectConnection());

  // Each names the entry of the port map its name led to when it was opened (none for COM1).
  const auto path = [&](int number) {
    return (portMap_.path() / ("com" + std::to_string(number))).string();
  };
  const auto failed = [&](const char* name, PortOutcome outcome, int code, const char* text) {
    const int number = name[3] - '0';
    return PortAttempt{
        name, outcome, code, std::string(name) + ":" + text, 0, number == 1 ? "" : path(number)};
  };
  EXPECT_EQ(attempts, (std::vector<PortAttempt>{
                          failed("COM1", PortOutcome::NoSuchPort, 2,
                                 "Error accessing specified device (Error: 2) "),
                          failed("COM2", PortOutcome::NotSerial, -1,
                                 "Invalid device handle, access denied (Error: -1) "),
                          failed("COM3", PortOutcome::NotSerial, 50,
                                 "Error updating DataControlBlock (Error: 50) "),
                          failed("COM4", PortOutcome::BusyOrDenied, 5,
                                 "Error accessing specified device (Error: 5) "),
                          {"COM5", PortOutcome::OtherAnswer, 0, "", 'x', path(5)},
                          {"COM6", PortOutcome::Found, 0, "", '#', path(6)},
                      }));
  EXPECT_EQ(prompts_, (std::vector<std::string>{"Detecting...", "Found Corvane at COM6."}));
  EXPECT_EQ(ports_, (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}));
  EXPECT_EQ(Received(com5), "?");
  EXPECT_EQ(Received(com6), "?");
  EXPECT_TRUE(holder.IsOpen());
}

TEST_F(ScanOnPty, NoDeviceTriesAllSixteenPortsAndFails) {
  EXPECT_FALSE(form_->DetectConnection());
  EXPECT_EQ(form_->lbPrompt->Caption(), "Failed!");
  EXPECT_EQ(form_->cbPort->Text(), "COM16");
  std::vector<std::string> all;
  for (int n = 1; n <= 16; ++n) all.push_back("COM" + std::to_string(n));
  EXPECT_EQ(ports_, all);
  EXPECT_EQ(prompts_, (std::vector<std::string>{"Detecting...", "Failed!"}));
  EXPECT_FALSE(form_->Comm1->IsOpen());
  EXPECT_EQ(form_->Comm1->DeviceName(), "COM16");
}

TEST_F(ScanOnPty, ADeviceAnsweringOnlyTheSecondProbeIsFoundAfterTheFirstWait) {
  auto& device = AddDevice(3, Mode::kAnswerM);
  ChoosePort("COM3");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(form_->DetectConnection());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(form_->lbPrompt->Caption(), "Found Corvane at COM3.");
  EXPECT_EQ(Received(device), "?M");
  // The whole first answer wait and the closing pause lie before the result.
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
  EXPECT_FALSE(form_->Comm1->IsOpen());
}

TEST_F(ScanOnPty, AnotherAnswerByteIsNotFoundAndGetsNoSecondProbe) {
  auto& device = AddDevice(3, Mode::kOther, 'x');
  ChoosePort("COM3");
  EXPECT_FALSE(form_->DetectConnection());
  EXPECT_EQ(form_->lbPrompt->Caption(), "Failed!");
  EXPECT_EQ(form_->cbPort->Text(), "COM3");
  EXPECT_EQ(Received(device), "?");
  EXPECT_FALSE(form_->Comm1->IsOpen());
}

TEST_F(ScanOnPty, OnlyTheFirstByteOfAnAnswerCountsAndTheRestIsDropped) {
  auto& device = AddDevice(3, Mode::kMore);  // "#ABC" to every probe
  ChoosePort("COM3");
  EXPECT_TRUE(form_->DetectConnection());
  // Bytes left over from the first answer would be read as the second scan's answer.
  EXPECT_TRUE(form_->DetectConnection());
  EXPECT_EQ(form_->lbPrompt->Caption(), "Found Corvane at COM3.");
  EXPECT_EQ(Received(device), "??");
  EXPECT_FALSE(form_->Comm1->IsOpen());
}

TEST_F(ScanOnPty, SinglePortTexts) {
  for (unsigned port : {3u, 4u, 5u, 7u, 10u, 12u}) AddDevice(port);
  struct Case {
    std::string typed;
    bool found;
    std::string portBox;     // after the scan
    std::string deviceName;  // Comm1's, after the scan ("Com2": no port was tried)
  };
  const Case cases[] = {
      {"COM7", true, "COM7", "COM7"},
      {"com12", true, "COM12", "COM12"},
      {"XYZ4", true, "COM4", "COM4"},
      {"COM 5", true, "COM5", "COM5"},
      {"COM$A", true, "COM10", "COM10"},
      {"COM0", false, "COM0", "COM0"},
      {"COM-1", false, "COM-1", "COM-1"},
      {"COM", false, "COM", "Com2"},
      {"COM3 ", false, "COM3 ", "Com2"},
      {"", false, "", "Com2"},
      // Typed text is UTF-8 here: three characters go, however many bytes each takes.
      {"\u00c7OM5", true, "COM5", "COM5"},
      {"\u20ac3", false, "\u20ac3", "Com2"},
      {"CO\u20ac7", true, "COM7", "COM7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("port box '" + c.typed + "'");
    form_->Comm1->SetDeviceName("Com2");
    ChoosePort(c.typed);
    ports_.clear();
    EXPECT_EQ(form_->DetectConnection(), c.found);
    EXPECT_EQ(form_->lbPrompt->Caption(),
              c.found ? "Found Corvane at " + c.deviceName + "." : std::string("Failed!"));
    EXPECT_EQ(form_->cbPort->Text(), c.portBox);
    EXPECT_EQ(form_->Comm1->DeviceName(), c.deviceName);
    EXPECT_EQ(ports_.size(), c.deviceName == "Com2" ? 0u : 1u) << "one port at most";
    EXPECT_FALSE(form_->Comm1->IsOpen());
  }
}

TEST_F(ScanOnPty, AClickQueuedDuringAScanRunsANestedScan) {
  auto& device = AddDevice(3);
  ChoosePort("COM1");  // no device there
  // Queued while the window is busy: the outer scan's message handling at its first port
  // takes the typing and the second click.
  vcl::headless::PostClick(*form_->btCheck);
  vcl::headless::PostTextInput(*form_->cbPort, "COM3");
  vcl::headless::PostClick(*form_->btCheck);
  vcl::Application->ProcessMessages();

  // The inner scan tried COM3 and found the device; the outer one then went on with its port
  // attempt and opened what Comm1 names by then: COM3 again, not COM1.
  EXPECT_EQ(prompts_,
            (std::vector<std::string>{"Detecting...", "Detecting...", "Found Corvane at COM3.",
                                      "Found Corvane at COM3."}));
  EXPECT_EQ(ports_, (std::vector<std::string>{"COM1", "COM3"}));
  EXPECT_EQ(Received(device), "??");
  EXPECT_FALSE(form_->Comm1->IsOpen());
  EXPECT_TRUE(vcl::headless::ErrorBoxes().empty());
}

TEST_F(ScanOnPty, ClosingTheWindowDuringAScanEndsTheLoopOnlyOnceTheScanHasFinished) {
  auto& device = AddDevice(3);
  ChoosePort("COM3");
  vcl::headless::PostClick(*form_->btCheck);
  vcl::headless::PostClose(*form_);  // taken by the scan's message handling
  vcl::Application->Run();           // returns once the click's handler has returned

  EXPECT_TRUE(vcl::Application->Terminated());
  EXPECT_EQ(prompts_, (std::vector<std::string>{"Detecting...", "Found Corvane at COM3."}));
  EXPECT_EQ(Received(device), "?");
  EXPECT_FALSE(form_->Comm1->IsOpen());
}

TEST_F(ScanOnPty, AnExceptionBeforeThePortAttemptReachesTheErrorBox) {
  // A port already open when the scan starts: the device name setter refuses before the first
  // port attempt, outside the attempt's protection.
  AddDevice(9, Mode::kSilent);
  form_->Comm1->SetDeviceName("COM9");
  form_->Comm1->Open();
  bool loopWentOn = false;
  vcl::headless::PostClick(*form_->btCheck);
  vcl::headless::PostCall([&] { loopWentOn = true; });
  vcl::Application->ProcessMessages();

  EXPECT_EQ(vcl::headless::ErrorBoxes(),
            (std::vector<vcl::headless::ErrorBox>{
                {"app_scan_tests", "COM9:Device already assigned (open) (Error: -1) "}}));
  EXPECT_EQ(prompts_, (std::vector<std::string>{"Detecting..."}));
  EXPECT_EQ(form_->lbPrompt->Caption(), "Detecting...");
  EXPECT_TRUE(ports_.empty());
  EXPECT_TRUE(loopWentOn);
  EXPECT_TRUE(form_->Comm1->IsOpen());
  EXPECT_EQ(form_->Comm1->DeviceName(), "COM9");
}

}  // namespace
}  // namespace app_test
