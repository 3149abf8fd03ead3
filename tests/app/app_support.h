// The detector's window on the headless backend, with simulated devices on pseudo-terminals
// that the port names COMn reach through a private port map (COMM_PORT_DIR).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "f_PC2CorvaneDector.h"
#include "port_map.h"
#include "simulated_device.h"
#include "temp_dir.h"
#include "vcl/forms.h"
#include "vcl/headless.h"

namespace app_test {

using corvane_test::PortMap;
using corvane_test::ScopedEnv;
using corvane_test::TempDir;

using SimulatedDevices = std::vector<std::unique_ptr<corvane_sim::SimulatedDevice>>;

// A simulated device on COM<port> of the port map in dir, kept in devices.
inline corvane_sim::SimulatedDevice& AddSimulatedDevice(SimulatedDevices& devices,
                                                        const std::filesystem::path& dir,
                                                        unsigned port, corvane_sim::Mode mode,
                                                        std::uint8_t replyByte = 0x21) {
  corvane_sim::Options options;
  options.mode = mode;
  options.reply_byte = replyByte;
  options.link_dir = dir;
  options.port = port;
  devices.push_back(std::make_unique<corvane_sim::SimulatedDevice>(options));
  return *devices.back();
}

// The bytes a device has received so far.
inline std::string Received(const corvane_sim::SimulatedDevice& device) {
  std::string bytes;
  for (const auto& byte : device.Received()) bytes += static_cast<char>(byte.value);
  return bytes;
}

// The application with the detector's window, and a port map of its own: COMn is a device
// only where a test has put one, never a port of this machine.
class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<vcl::TApplication>(vcl::BackendKind::Headless);
    vcl::Application->Initialize();
    vcl::Application->CreateForm(fPC2CorvaneDetector);
    form_ = fPC2CorvaneDetector;
    vcl::SetChangeObserver(
        [this](const vcl::TControl& control, vcl::Property property, const std::string& value) {
          if (&control == form_->lbPrompt) prompts_.push_back(value);
          if (&control == form_->cbPort && property == vcl::Property::Text) ports_.push_back(value);
        });
  }

  void TearDown() override {
    vcl::SetChangeObserver(nullptr);
    app_.reset();  // frees the window; Comm1 closes its port
    devices_.clear();
  }

  // A simulated device on COM<port>.
  corvane_sim::SimulatedDevice& AddDevice(unsigned port,
                                          corvane_sim::Mode mode = corvane_sim::Mode::kAnswer,
                                          std::uint8_t replyByte = 0x21) {
    return AddSimulatedDevice(devices_, portMap_.path(), port, mode, replyByte);
  }

  // Single-port mode, as the user sets it: untick auto-detect and type into the port box.
  void ChoosePort(const std::string& text) {
    if (form_->cbAutoSelectCOMPort->Checked())
      vcl::headless::PostClick(*form_->cbAutoSelectCOMPort);
    vcl::headless::PostTextInput(*form_->cbPort, text);
    vcl::Application->ProcessMessages();
  }

  PortMap portMap_;
  SimulatedDevices devices_;
  std::unique_ptr<vcl::TApplication> app_;
  TfPC2CorvaneDetector* form_ = nullptr;
  std::vector<std::string> prompts_;  // every caption the program gave lbPrompt, in order
  std::vector<std::string> ports_;    // every text the program gave cbPort, in order
};

}  // namespace app_test
