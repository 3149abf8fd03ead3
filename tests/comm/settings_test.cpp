// Settings of the component: values after creation, the three setter rules, the line
// configuration written to the device, the time-outs and the error messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "comm_support.h"

namespace commtest {
namespace {

using namespace comm;
using winapi::DCB;
using winapi::DWORD;
namespace dcb = winapi::dcb;

// The block of the last SetCommState.
DCB LastBlockWritten() {
  // Takes the whole log of SetCommState calls, so a test that needs the block of one particular
  // step must have caused no later write.
  const std::vector<fake::Call> sets = CallsOf(fake::Service::SetCommState);
  // back() on an empty vector is undefined, so a missing call is reported as a non-fatal failure
  // and a zeroed block goes back; the caller's own checks then still run.
  if (sets.empty()) {
    ADD_FAILURE() << "no SetCommState";
    return DCB{};
  }
  return sets.back().block;
}

// Suites named after their subject, over the shared fixtures.
using CommSettings = CommTest;
using CommSettingsAtCreation = FakeTest;

// The suffix is " (Error: ", the code in decimal and ") " with its trailing blank. The two INT32
// rows show that the sign and all ten digits of the extreme codes come through.
TEST(CommErrorText, CodeFollowsTheTextWithOneBlankAtTheEnd) {
  const struct {
    std::string text;
    std::int32_t code;
    std::string message;
  } rows[] = {
      {"COM3:Error accessing specified device", 2,
       "COM3:Error accessing specified device (Error: 2) "},
      {"COM3:Device already assigned (open)", -1,
       "COM3:Device already assigned (open) (Error: -1) "},
      {"X:", INT32_MIN, "X: (Error: -2147483648) "},
      {"X:", INT32_MAX, "X: (Error: 2147483647) "},
  };
  for (const auto& row : rows) {
    const ECommError error = CaughtCommError([&] { RaiseCommError(row.text, row.code); });
    EXPECT_EQ(error.what(), row.message);
    EXPECT_EQ(error.ErrorCode, row.code);
  }
  // Pins the trailing blank, which is easily lost in an edit: 37 characters of text and 12 of "
  // (Error: 2) " make 49.
  EXPECT_EQ(std::string("COM3:Error accessing specified device (Error: 2) ").size(), 49u);
}

// The component is created inside the test body, so the last check, an empty call log, covers its
// construction as well as the getters.
TEST_F(CommSettingsAtCreation, CreationSetsTheDocumentedValuesWithoutTouchingADevice) {
  const ProbeComm comm(nullptr);
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_EQ(comm.DeviceHandle, winapi::INVALID_HANDLE_VALUE);
  EXPECT_EQ(comm.DeviceName(), "Com2");
  // Nine members with one bit each: 0x01FF is the full set, so a new component monitors every
  // event.
  EXPECT_EQ(comm.MonitorEvents().Bits(), 0x01FF);
  EXPECT_EQ(comm.BaudRate(), cbr9600);
  EXPECT_EQ(comm.Parity(), paNone);
  EXPECT_EQ(comm.Stopbits(), sb10);
  EXPECT_EQ(comm.Databits(), da8);
  EXPECT_EQ(comm.ReadBufSize(), 4096);
  EXPECT_EQ(comm.WriteBufSize(), 2048);
  EXPECT_EQ(comm.CharsTimeOut(), 250);
  EXPECT_TRUE(comm.Options().Empty());
  EXPECT_EQ(comm.FlowControl(), fcDefault);
  // Fatal, unlike its neighbours, because the next two lines dereference the pointer.
  ASSERT_NE(comm.EventChars(), nullptr);
  EXPECT_EQ(comm.EventChars()->XonChar(), 17);
  EXPECT_EQ(comm.EventChars()->XoffChar(), 19);
  EXPECT_EQ(comm.LineErrors, 0u);
  EXPECT_EQ(comm.EventThread, nullptr);
  EXPECT_FALSE(comm.OnBreak() || comm.OnCTS() || comm.OnDSR() || comm.OnRing() || comm.OnRLSD() ||
               comm.OnRxFlag() || comm.OnTxEmpty());
  EXPECT_FALSE(comm.OnError() || comm.OnRxChar());
  EXPECT_TRUE(fake::Calls().empty());
}

TEST(CommSets, HoldOnlyMembersOneBitPerOrdinal) {
  TCommOptions options{coParityCheck, coNullStrip};
  // Ordinals 0 and 4 give 0x01 + 0x10 = 0x11.
  EXPECT_EQ(options.Bits(), 0x11);
  EXPECT_TRUE(options.Contains(coNullStrip));
  EXPECT_FALSE(options.Contains(coErrorChar));
  // Exclude and Include change the set in place and can be chained. If Exclude returned a copy,
  // coErrorChar would never reach options and the next check would fail.
  options.Exclude(coParityCheck).Include(coErrorChar);
  EXPECT_EQ(options, (TCommOptions{coErrorChar, coNullStrip}));
  // Five members fill bits 0 to 4, so of 0xFF only 0x1F remains.
  EXPECT_EQ(TCommOptions::FromBits(0xFF).Bits(), 0x1F);  // bits naming no member are dropped
  // The operators are those of sets: + is union, - difference and * intersection. Here three
  // members give three bits, 0x0103.
  EXPECT_EQ((TCommEventType{evBreak, evTxEmpty} + TCommEventType{evCTS}).Bits(), 0x0103);
  // evRxChar has ordinal 6, so 0x01FF without 0x0040 is 0x01BF.
  EXPECT_EQ((AllCommEvents - TCommEventType{evRxChar}).Bits(), 0x01BF);
  EXPECT_EQ((AllCommEvents * TCommEventType{evRing}).Bits(), 0x0010);
  EXPECT_TRUE(TCommEventType{}.Empty());
}

// One writable property: how to give it a value equal to its own and another value, and how
// the other value shows in the block written to the device (empty when it is not a line
// setting).
struct Setting {
  // Shown through SCOPED_TRACE, as a failure inside a loop over settings would otherwise not tell
  // which one it concerns.
  const char* name;
  // Equal only as long as the setting still has its starting value; a test that needs "no change"
  // must call this before assignOther.
  std::function<void(TComm&)> assignSame;
  std::function<void(TComm&)> assignOther;
  // Calling an empty std::function throws, so only loops over LineSettings may use this member.
  std::function<void(const DCB&)> checkBlock;
};

// The settings that end up in the device block. Several tests loop over this list, so a new line
// setting added here is at once tested for storing, copying and writing; it needs its place in
// AllValues too.
std::vector<Setting> LineSettings() {
  return {
      {"BaudRate", [](TComm& c) { c.SetBaudRate(cbr9600); },
       [](TComm& c) { c.SetBaudRate(cbr115200); },
       [](const DCB& b) { EXPECT_EQ(b.BaudRate, 115200u); }},
      {"Parity", [](TComm& c) { c.SetParity(paNone); }, [](TComm& c) { c.SetParity(paMark); },
       [](const DCB& b) { EXPECT_EQ(b.Parity, winapi::MARKPARITY); }},
      {"Stopbits", [](TComm& c) { c.SetStopbits(sb10); }, [](TComm& c) { c.SetStopbits(sb20); },
       [](const DCB& b) { EXPECT_EQ(b.StopBits, winapi::TWOSTOPBITS); }},
      {"Databits", [](TComm& c) { c.SetDatabits(da8); }, [](TComm& c) { c.SetDatabits(da5); },
       [](const DCB& b) { EXPECT_EQ(b.ByteSize, 5); }},
      {"Options", [](TComm& c) { c.SetOptions({}); },
       [](TComm& c) { c.SetOptions({coDsrSensitivity}); },
       [](const DCB& b) { EXPECT_NE(b.Flags & dcb::fDsrSensitivity, 0u); }},
      {"FlowControl", [](TComm& c) { c.SetFlowControl(fcDefault); },
       [](TComm& c) { c.SetFlowControl(fcSoftware); },
       [](const DCB& b) { EXPECT_NE(b.Flags & dcb::fOutX, 0u); }},
      {"XonChar", [](TComm& c) { c.EventChars()->SetXonChar(17); },
       [](TComm& c) { c.EventChars()->SetXonChar('A'); },
       [](const DCB& b) { EXPECT_EQ(b.XonChar, 'A'); }},
      {"XoffChar", [](TComm& c) { c.EventChars()->SetXoffChar(19); },
       [](TComm& c) { c.EventChars()->SetXoffChar('B'); },
       [](const DCB& b) { EXPECT_EQ(b.XoffChar, 'B'); }},
  };
}

// The settings that are fixed while the port is open. The "same" device name is COM3, the name the
// fixture's component carries in its error messages, and not the "Com2" a new component starts
// with.
std::vector<Setting> SettingsUsedByOpen() {
  return {
      {"DeviceName", [](TComm& c) { c.SetDeviceName("COM3"); },
       [](TComm& c) { c.SetDeviceName("COM4"); }, nullptr},
      {"MonitorEvents", [](TComm& c) { c.SetMonitorEvents(AllCommEvents); },
       [](TComm& c) { c.SetMonitorEvents({evRxChar}); }, nullptr},
      {"ReadBufSize", [](TComm& c) { c.SetReadBufSize(4096); },
       [](TComm& c) { c.SetReadBufSize(100); }, nullptr},
      {"WriteBufSize", [](TComm& c) { c.SetWriteBufSize(2048); },
       [](TComm& c) { c.SetWriteBufSize(100); }, nullptr},
  };
}

// The value of every property, as text, to see that a refused change kept them all.
std::string AllValues(const TComm& c) {
  // Enumerations appear as their ordinals. The slashes keep neighbours apart: without them 1 and
  // 12 would read the same as 11 and 2. A setting missing here could be lost in a copy, or changed
  // by a refused one, without a test noticing.
  return c.DeviceName() + "/" + std::to_string(c.MonitorEvents().Bits()) + "/" +
         std::to_string(c.ReadBufSize()) + "/" + std::to_string(c.WriteBufSize()) + "/" +
         std::to_string(c.BaudRate()) + "/" + std::to_string(c.Parity()) + "/" +
         std::to_string(c.Stopbits()) + "/" + std::to_string(c.Databits()) + "/" +
         std::to_string(c.Options().Bits()) + "/" + std::to_string(c.FlowControl()) + "/" +
         std::to_string(c.CharsTimeOut()) + "/" + std::to_string(c.EventChars()->XonChar()) + "/" +
         std::to_string(c.EventChars()->XoffChar());
}

TEST_F(CommSettings, WhileClosedEverySetterStoresWithoutDeviceAccess) {
  std::vector<Setting> settings = LineSettings();
  // Both lists are joined, since on a closed port the two groups behave alike.
  for (const Setting& s : SettingsUsedByOpen()) settings.push_back(s);
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    // Taken anew in each pass, because the values of earlier passes stay in the component.
    const std::string before = AllValues(comm);
    setting.assignOther(comm);
    EXPECT_NE(AllValues(comm), before);
  }
  // In neither list, so tested by itself. The negative value shows that storing does no range
  // check; that happens when the time-out is applied.
  comm.SetCharsTimeOut(-5);
  EXPECT_EQ(comm.CharsTimeOut(), -5);
  EXPECT_FALSE(comm.IsOpen());
  // The streamed text is evaluated only on failure, when the log has at least one entry, so
  // front() is never called on an empty log.
  EXPECT_TRUE(fake::Calls().empty()) << fake::Calls().front().ToString();
}

// Each setting alone, then all of them together: a copy that left one out would keep that
// one's value after creation.
TEST_F(CommSettings, ACopyTakesEveryPublishedSettingButNoHandler) {
  std::vector<Setting> settings = LineSettings();
  for (const Setting& s : SettingsUsedByOpen()) settings.push_back(s);
  // Only assignOther is used in this test, so the other two functions can stay null.
  settings.push_back({"CharsTimeOut", nullptr, [](TComm& c) { c.SetCharsTimeOut(-5); }, nullptr});
  // Collects the changes of all passes, while source and copy are new in each pass and differ from
  // a new component in one setting only.
  TComm everything(nullptr);
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    TComm source(nullptr);
    setting.assignOther(source);
    setting.assignOther(everything);
    TComm copy(nullptr);
    copy.CopySettingsFrom(source);
    EXPECT_EQ(AllValues(copy), AllValues(source));
  }
  bool called = false;
  // Set after the loop, so the copy below is the one that could carry a handler over. The flag
  // would also show a copy that invoked it.
  everything.SetOnRxChar([&](rtl::TObject*, std::int32_t) { called = true; });
  comm.CopySettingsFrom(everything);
  EXPECT_EQ(AllValues(comm), AllValues(everything));
  EXPECT_FALSE(comm.OnRxChar()) << "handlers belong to their component";
  EXPECT_FALSE(called);
  EXPECT_TRUE(fake::Calls().empty()) << "a closed port only stores";
}

TEST_F(CommSettings, ACopyOntoAnOpenPortIsRefusedAndChangesNothing) {
  TComm source(nullptr);
  // Each line setting of the source differs from the target's, so even a partial copy made before
  // the refusal would show in AllValues.
  for (const Setting& setting : LineSettings()) setting.assignOther(source);
  OpenCleared();
  const std::string before = AllValues(comm);
  const ECommError error = CaughtCommError([&] { comm.CopySettingsFrom(source); });
  // The name is that of the component copied to, not of the source, and -1 is the component's own
  // code rather than a system error.
  EXPECT_STREQ(error.what(), "COM3:Device already assigned (open) (Error: -1) ");
  EXPECT_EQ(AllValues(comm), before);
  EXPECT_TRUE(DeviceCalls().empty());
}

TEST_F(CommSettings, WhileOpenALineSettingIsWrittenOnlyWhenItChanges) {
  // Changes from earlier passes stay in the component. That does no harm, as each pass assigns
  // just its own setting, which still has its starting value when assignSame runs.
  for (const Setting& setting : LineSettings()) {
    SCOPED_TRACE(setting.name);
    OpenCleared();
    setting.assignSame(comm);
    EXPECT_TRUE(DeviceCalls().empty());
    setting.assignOther(comm);
    // A change is a read, an edit and a write of the whole block. The comparison covers order and
    // number, so a second write or a call that sizes the queues would fail it.
    EXPECT_EQ(DeviceCallServices(), (std::vector<fake::Service>{fake::Service::GetCommState,
                                                                fake::Service::SetCommState}));
    setting.checkBlock(LastBlockWritten());
    // The next pass opens the port again, and opening is only possible from the closed state.
    comm.Close();
  }
}

TEST_F(CommSettings, WhileOpenTheSettingsUsedByOpenAreRefusedEvenForAnEqualValue) {
  OpenCleared();
  for (const Setting& setting : SettingsUsedByOpen()) {
    SCOPED_TRACE(setting.name);
    const std::string before = AllValues(comm);
    // The equal value is refused too: unlike with the line settings, being open is what counts,
    // and no comparison lets an unchanged value through.
    for (const auto& assign : {setting.assignSame, setting.assignOther}) {
      const ECommError error = CaughtCommError([&] { assign(comm); });
      EXPECT_STREQ(error.what(), "COM3:Device already assigned (open) (Error: -1) ");
      EXPECT_EQ(error.ErrorCode, -1);
      EXPECT_EQ(AllValues(comm), before);
    }
  }
  EXPECT_TRUE(comm.IsOpen());
  // The log is not cleared inside the loop, so this covers all the refused assignments together.
  EXPECT_TRUE(DeviceCalls().empty());
}

TEST_F(CommSettings, EachMemberOfAnEnumerationReachesTheDeviceAsItsValue) {
  OpenCleared();
  const TBaudRate rates[] = {cbr110,   cbr300,   cbr600,    cbr1200,   cbr2400,
                             cbr4800,  cbr9600,  cbr14400,  cbr19200,  cbr38400,
                             cbr56000, cbr57600, cbr115200, cbr128000, cbr256000};
  // Matched to rates by index, so both arrays must keep the same order and length; the loop is
  // bounded by rates alone.
  const DWORD rateValues[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                              19200, 38400, 56000, 57600, 115200, 128000, 256000};
  for (std::size_t i = 0; i < std::size(rates); ++i) {
    // The modulo gives the last rate a neighbour: at i = 14 this sets cbr110, then the next line
    // sets cbr256000.
    comm.SetBaudRate(rates[(i + 1) % std::size(rates)]);  // never equal to the current value
    comm.SetBaudRate(rates[i]);
    EXPECT_EQ(LastBlockWritten().BaudRate, rateValues[i]) << "ordinal " << i;
  }
  // paNone comes last because it is the value at opening: put first, it would be no change and
  // cause no write. The stop bits and data bits below end with their starting values for the same
  // reason.
  const struct {
    TParity parity;
    winapi::BYTE value;
  } parities[] = {{paOdd, 1}, {paEven, 2}, {paMark, 3}, {paSpace, 4}, {paNone, 0}};
  for (const auto& row : parities) {
    comm.SetParity(row.parity);
    EXPECT_EQ(LastBlockWritten().Parity, row.value);
  }
  const struct {
    TStopbits stopbits;
    winapi::BYTE value;
  } stopbits[] = {{sb15, 1}, {sb20, 2}, {sb10, 0}};
  for (const auto& row : stopbits) {
    comm.SetStopbits(row.stopbits);
    EXPECT_EQ(LastBlockWritten().StopBits, row.value);
  }
  const struct {
    TDatabits databits;
    winapi::BYTE value;
  } databits[] = {{da4, 4}, {da5, 5}, {da6, 6}, {da7, 7}, {da8, 8}};
  for (const auto& row : databits) {
    comm.SetDatabits(row.databits);
    EXPECT_EQ(LastBlockWritten().ByteSize, row.value);
  }
}

// A device block with every handshake member set to a value the component never writes.
DCB HandshakingDevice() {
  DCB block = fake::DefaultDeviceBlock();
  block.Flags |= dcb::fOutxCtsFlow | dcb::fOutxDsrFlow | dcb::fOutX | dcb::fInX;
  // DTR and RTS control are two-bit fields, so they are replaced through helpers. A plain OR would
  // mix with the bits already there: 1 | 2 gives 3, a different mode.
  block.Flags = dcb::WithDtrControl(block.Flags, winapi::DTR_CONTROL_HANDSHAKE);
  block.Flags = dcb::WithRtsControl(block.Flags, winapi::RTS_CONTROL_HANDSHAKE);
  return block;
}

TEST_F(CommSettings, FlowControlSetsTheHandshakeMembersByItsTable) {
  // All the bits flow control may touch; its complement is used below to show that the rest of
  // Flags is unchanged.
  constexpr DWORD kHandshake = dcb::fOutxCtsFlow | dcb::fOutxDsrFlow | dcb::fDtrControlMask |
                               dcb::fOutX | dcb::fInX | dcb::fRtsControlMask;
  // dtr and rts are the plain field values 0 to 3, as DtrControl and RtsControl return them, not
  // bits in place within Flags.
  const struct {
    TFlowControl flow;
    bool cts, dsr;
    DWORD dtr, rts;
    bool outX, inX;
  } rows[] = {
      {fcNone, false, false, 1, 3, false, false},
      {fcCTS, true, false, 1, 3, false, false},
      {fcDTR, false, true, 1, 3, false, false},
      {fcSoftware, false, false, 1, 3, true, true},
  };
  // Two starting points: from the handshaking device the table must clear and replace bits, from
  // the default one it must set them. Either alone would miss half of the faults.
  for (const DCB& device : {HandshakingDevice(), fake::DefaultDeviceBlock()}) {
    fake::SetDeviceBlock(device);
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << "FlowControl " << int{row.flow});
      // Set while closed, so it is only stored; the block examined below is the one Open writes.
      comm.SetFlowControl(row.flow);
      comm.Open();
      const DCB written = LastBlockWritten();
      EXPECT_EQ((written.Flags & dcb::fOutxCtsFlow) != 0, row.cts);
      EXPECT_EQ((written.Flags & dcb::fOutxDsrFlow) != 0, row.dsr);
      EXPECT_EQ(dcb::DtrControl(written.Flags), row.dtr);
      EXPECT_EQ(dcb::RtsControl(written.Flags), row.rts);
      EXPECT_EQ((written.Flags & dcb::fOutX) != 0, row.outX);
      EXPECT_EQ((written.Flags & dcb::fInX) != 0, row.inX);
      EXPECT_EQ(written.Flags & ~kHandshake, device.Flags & ~kHandshake);
      comm.Close();
      fake::SetDeviceBlock(device);  // the device forgets what the last opening wrote
    }
    // fcDefault leaves the device's handshaking exactly as it was read.
    comm.SetFlowControl(fcDefault);
    comm.Open();
    EXPECT_EQ(LastBlockWritten().Flags & kHandshake, device.Flags & kHandshake);
    comm.Close();
  }
}

TEST_F(CommSettings, OptionsSetTheirOwnFlagBitsAndClearTheOthers) {
  constexpr DWORD kOptionBits =
      dcb::fParity | dcb::fDsrSensitivity | dcb::fTXContinueOnXoff | dcb::fErrorChar | dcb::fNull;
  DCB device = fake::DefaultDeviceBlock();
  // The device starts with all five bits on, so each row also proves that options not in the set
  // are switched off.
  device.Flags |= kOptionBits;
  device.ErrorChar = '?';
  // The set's own bits are not the device's: coParityCheck is bit 0 in the set but 0x0002 in
  // Flags. Each option therefore has to be mapped singly.
  const struct {
    TCommOptions options;
    DWORD bits;
  } rows[] = {
      {{}, 0},
      {{coParityCheck}, 0x0002},
      {{coDsrSensitivity}, 0x0040},
      {{coIgnoreXOff}, 0x0080},
      {{coErrorChar}, 0x0400},
      {{coNullStrip}, 0x0800},
      {TCommOptions::All(), kOptionBits},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "options " << int{row.options.Bits()});
    // Needed in each pass, since the previous opening wrote its own flags to the device.
    fake::SetDeviceBlock(device);
    comm.SetOptions(row.options);
    comm.Open();
    const DCB written = LastBlockWritten();
    EXPECT_EQ(written.Flags & kOptionBits, row.bits);
    EXPECT_EQ(written.ErrorChar, '?');  // coErrorChar switches the bit only
    comm.Close();
  }
}

TEST_F(CommSettings, XonAndXoffLimitsAreAQuarterOfTheReceiveQueue) {
  // The division drops the remainder: 7 / 4 is 1 and 3 / 4 is 0. 262143 / 4 gives 65535, the
  // largest value a WORD holds, so this is the largest queue size that works.
  const struct {
    std::int32_t readBufSize;
    winapi::WORD limit;
  } rows[] = {{4096, 1024}, {262143, 65535}, {0, 0}, {1, 0}, {3, 0}, {4, 1}, {7, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "ReadBufSize " << row.readBufSize);
    // Must come before Open, as the size is refused on an open port.
    comm.SetReadBufSize(row.readBufSize);
    comm.Open();
    EXPECT_EQ(LastBlockWritten().XonLim, row.limit);
    EXPECT_EQ(LastBlockWritten().XoffLim, row.limit);
    EXPECT_EQ(CallsOf(fake::Service::SetupComm).back().args.at(0),
              static_cast<DWORD>(row.readBufSize));
    comm.Close();
  }
}

TEST_F(CommSettings, ALimitThatDoesNotFitIsARangeErrorBeforeAnythingIsWritten) {
  // 262144 / 4 is 65536, one too many for a WORD. On the negative side -4 is the first to fail
  // here, with a limit of -1; -1 to -3 divide to 0 and are caught later, when the queues are
  // sized.
  for (const std::int32_t readBufSize : {262144, 262147, -4, INT32_MIN}) {
    SCOPED_TRACE(testing::Message() << "ReadBufSize " << readBufSize);
    comm.SetReadBufSize(readBufSize);
    fake::ClearCalls();
    EXPECT_THROW(comm.Open(), rtl::ERangeError);
    EXPECT_TRUE(comm.IsOpen());  // open, partly configured
    const std::vector<fake::Service> services = DeviceCallServices();
    // One read and no write: the error comes while the block is being edited, and the queues are
    // not sized after it.
    EXPECT_EQ(std::count(services.begin(), services.end(), fake::Service::GetCommState), 1);
    EXPECT_EQ(std::count(services.begin(), services.end(), fake::Service::SetCommState), 0);
    EXPECT_EQ(std::count(services.begin(), services.end(), fake::Service::SetupComm), 0);
    // The failed Open leaves the port open, so without this the next SetReadBufSize would be
    // refused.
    comm.Close();
  }
}

// A value past the last member of its enumeration (a cast from a stored number) has no device
// value: a range error before the block is written, on an open port and at the opening.
TEST_F(CommSettings, AMemberPastItsTableIsARangeErrorBeforeTheBlockIsWritten) {
  const struct {
    const char* name;
    std::function<void(int)> set;  // the setting to an ordinal; 0 puts a valid one back
    int pastTheLast;
  } rows[] = {
      {"baud rate", [&](int v) { comm.SetBaudRate(static_cast<TBaudRate>(v)); },
       static_cast<int>(BaudRateValues.size())},
      {"parity", [&](int v) { comm.SetParity(static_cast<TParity>(v)); },
       static_cast<int>(ParityValues.size())},
      {"stop bits", [&](int v) { comm.SetStopbits(static_cast<TStopbits>(v)); },
       static_cast<int>(StopbitsValues.size())},
      {"data bits", [&](int v) { comm.SetDatabits(static_cast<TDatabits>(v)); },
       static_cast<int>(DatabitsValues.size())},
  };
  for (const auto& row : rows) {
    // The first invalid ordinal checks the exact bound, the next one and 255 values further out.
    for (const int ordinal : {row.pastTheLast, row.pastTheLast + 1, 255}) {
      SCOPED_TRACE(testing::Message() << row.name << " " << ordinal);
      OpenCleared();
      DCB device{};
      // Asks the simulated device directly for its state. This is itself a logged call, hence the
      // ClearCalls after it.
      winapi::GetCommState(comm.DeviceHandle, &device);
      fake::ClearCalls();
      EXPECT_THROW(row.set(ordinal), rtl::ERangeError);
      EXPECT_TRUE(CallsOf(fake::Service::SetCommState).empty());
      DCB now{};
      winapi::GetCommState(comm.DeviceHandle, &now);
      EXPECT_EQ(now.BaudRate, device.BaudRate);
      EXPECT_EQ(now.Parity, device.Parity);
      EXPECT_EQ(now.StopBits, device.StopBits);
      EXPECT_EQ(now.ByteSize, device.ByteSize);
      comm.Close();
      fake::ClearCalls();
      // The refused ordinal was stored nevertheless, so the next opening meets it again and fails
      // in the same way.
      EXPECT_THROW(comm.Open(), rtl::ERangeError);
      EXPECT_TRUE(CallsOf(fake::Service::SetCommState).empty());
      comm.Close();
      // Done after Close, so it only stores. Without it the bad ordinal would make the OpenCleared
      // of the next pass fail.
      row.set(0);
    }
  }
}

TEST_F(CommSettings, NegativeQueueSizesAreARangeErrorInsteadOfSizingTheQueues) {
  // Read sizes -1 and -3 give a limit of 0 and so pass the limit check; only the sizing of the
  // queues can refuse them. The other two rows have a valid read size, so the write size is what
  // fails.
  const struct {
    std::int32_t readBufSize, writeBufSize;
  } rows[] = {{-1, 2048}, {-3, 2048}, {4096, -1}, {4096, INT32_MIN}};
  for (const auto& row : rows) {
    comm.SetReadBufSize(row.readBufSize);
    comm.SetWriteBufSize(row.writeBufSize);
    fake::ClearCalls();
    EXPECT_THROW(comm.Open(), rtl::ERangeError);
    EXPECT_TRUE(comm.IsOpen());
    EXPECT_TRUE(CallsOf(fake::Service::SetupComm).empty());
    // The time-outs are applied after the queues, so an error there must keep them from being
    // written.
    EXPECT_TRUE(CallsOf(fake::Service::SetCommTimeouts).empty());
    comm.Close();
  }
}

TEST_F(CommSettings, MembersTheComponentDoesNotSetGoBackAsRead) {
  DCB device = fake::DefaultDeviceBlock();
  device.DCBlength = 28;
  device.wReserved = 0x1234;
  device.wReserved1 = 0x5678;
  device.ErrorChar = 'E';
  device.EofChar = 'F';
  device.EvtChar = 'G';
  // 0xFFFF8000 covers bits 15 to 31, which lie above the last named flag of the block.
  device.Flags |= dcb::fAbortOnError | 0xFFFF8000u;
  constexpr DWORD kKept = dcb::fBinary | dcb::fAbortOnError | 0xFFFF8000u;
  // Flow control and options edit other bits of the same Flags word, so six combinations check
  // that no mask reaches into the kept ones.
  for (const TFlowControl flow : {fcDefault, fcNone, fcSoftware}) {
    for (const TCommOptions options : {TCommOptions{}, TCommOptions::All()}) {
      fake::SetDeviceBlock(device);
      comm.SetFlowControl(flow);
      comm.SetOptions(options);
      comm.Open();
      const DCB written = LastBlockWritten();
      EXPECT_EQ(written.DCBlength, 28u);
      EXPECT_EQ(written.wReserved, 0x1234);
      EXPECT_EQ(written.wReserved1, 0x5678);
      EXPECT_EQ(written.ErrorChar, 'E');
      EXPECT_EQ(written.EofChar, 'F');
      EXPECT_EQ(written.EvtChar, 'G');
      EXPECT_EQ(written.Flags & kKept, device.Flags & kKept);
      comm.Close();
    }
  }
}

TEST_F(CommSettings, AnUnreadableDeviceBlockIsEditedAsTheComponentLastLeftIt) {
  // Without a count the failure lasts: the read made by SetParity below fails as well.
  fake::FailCall(fake::Service::GetCommState, winapi::ERROR_GEN_FAILURE);
  // A failed read is not an error for the component; Open goes on and writes a block.
  comm.Open();
  DCB written = LastBlockWritten();
  EXPECT_EQ(written.DCBlength, 0u);  // never read: all zero but what the component sets
  EXPECT_EQ(written.BaudRate, 9600u);
  EXPECT_EQ(written.XonLim, 1024);
  EXPECT_EQ(written.XonChar, 17);
  // The second edit starts from the component's own block, so DCBlength is still 0 and the rate is
  // still there.
  comm.SetParity(paEven);
  written = LastBlockWritten();
  EXPECT_EQ(written.BaudRate, 9600u);
  EXPECT_EQ(written.Parity, winapi::EVENPARITY);
  EXPECT_EQ(written.DCBlength, 0u);
}

TEST_F(CommSettings, ARefusedBlockKeepsTheNewValueAndTheDevicesOldConfiguration) {
  OpenCleared();
  // The count of 1 limits the failure to a single call, so the SetParity further down succeeds.
  fake::FailCall(fake::Service::SetCommState, winapi::ERROR_INVALID_PARAMETER, 1);
  const ECommError error = CaughtCommError([&] { comm.SetBaudRate(cbr128000); });
  EXPECT_STREQ(error.what(), "COM3:Error updating DataControlBlock (Error: 87) ");
  EXPECT_EQ(error.ErrorCode, 87);
  // The value is stored before the device is asked and is not rolled back, so the property and the
  // device disagree until the next successful write.
  EXPECT_EQ(comm.BaudRate(), cbr128000);
  EXPECT_EQ(comm.LineBlock.BaudRate, 128000u);  // the refused block
  EXPECT_TRUE(comm.IsOpen());
  // The device still has the old rate; the next successful application writes the stored one.
  DCB device{};
  winapi::GetCommState(comm.DeviceHandle, &device);
  EXPECT_EQ(device.BaudRate, 9600u);
  comm.SetParity(paOdd);
  // Changing the parity writes all line settings, which is how the rate refused earlier reaches
  // the device now.
  EXPECT_EQ(LastBlockWritten().BaudRate, 128000u);
}

TEST_F(CommSettings, TimeOutsAreTheIntervalAndAFixedWriteTimeOut) {
  // Zero is not passed on as it is but becomes MAXDWORD; other values go through unchanged, up to
  // INT32_MAX.
  const struct {
    std::int32_t charsTimeOut;
    DWORD interval;
  } rows[] = {{0, winapi::MAXDWORD}, {250, 250}, {1, 1}, {INT32_MAX, 0x7FFFFFFF}};
  OpenCleared();
  for (const auto& row : rows) {
    // Unlike a line setting, the time-out is not compared with its current value, so the second
    // pass must cause a write too.
    for (int repeat = 0; repeat < 2; ++repeat) {  // the same value is written again
      fake::ClearCalls();
      comm.SetCharsTimeOut(row.charsTimeOut);
      const std::vector<fake::Call> writes = CallsOf(fake::Service::SetCommTimeouts);
      // Fatal, because writes[0] is read next.
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].handle, comm.DeviceHandle);
      const winapi::COMMTIMEOUTS& t = writes[0].timeouts;
      EXPECT_EQ(t.ReadIntervalTimeout, row.interval);
      EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
      EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
      EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
      EXPECT_EQ(t.WriteTotalTimeoutConstant, 1500u);
    }
  }
}

TEST_F(CommSettings, ANegativeTimeOutIsStoredAndRefusedWhenItIsApplied) {
  comm.SetCharsTimeOut(-1);
  EXPECT_THROW(comm.Open(), rtl::ERangeError);
  EXPECT_TRUE(comm.IsOpen());
  // One SetupComm call shows how far Open got: the queues were sized, then the time-out was
  // refused before its own call.
  EXPECT_EQ(CallsOf(fake::Service::SetupComm).size(), 1u);
  EXPECT_TRUE(CallsOf(fake::Service::SetCommTimeouts).empty());
  // The port is still open after the failed Open, so this setter applies the value at once and
  // raises, yet the new value is stored first.
  EXPECT_THROW(comm.SetCharsTimeOut(-250), rtl::ERangeError);
  EXPECT_EQ(comm.CharsTimeOut(), -250);
  EXPECT_TRUE(CallsOf(fake::Service::SetCommTimeouts).empty());
}

TEST_F(CommSettings, RefusedTimeOutsRaiseWithTheLastErrorAndKeepTheValue) {
  OpenCleared();
  fake::FailCall(fake::Service::SetCommTimeouts, winapi::ERROR_GEN_FAILURE);
  const ECommError error = CaughtCommError([&] { comm.SetCharsTimeOut(40); });
  EXPECT_STREQ(error.what(), "COM3:Error updating CommTimeouts (Error: 31) ");
  EXPECT_EQ(error.ErrorCode, 31);
  // Stored before the device refused it, as with the line settings.
  EXPECT_EQ(comm.CharsTimeOut(), 40);
}

TEST_F(CommSettings, ALastErrorBeyondTheCodesRangeIsARangeError) {
  OpenCleared();
  // System errors are unsigned but ErrorCode is signed: 0x80000000 is 2147483648, one more than
  // INT32_MAX.
  fake::FailCall(fake::Service::SetCommState, 0x80000000u);
  EXPECT_THROW(comm.SetBaudRate(cbr300), rtl::ERangeError);
  // A plain cast would turn this into -1, the code the component uses for a port that is already
  // open.
  fake::FailCall(fake::Service::SetCommTimeouts, 0xFFFFFFFFu);
  EXPECT_THROW(comm.SetCharsTimeOut(10), rtl::ERangeError);
  fake::FailCall(fake::Service::SetCommState, 0x7FFFFFFFu);  // the largest code still fits
  // cbr300 was stored although its write failed, so cbr600 is a change and does reach
  // SetCommState.
  EXPECT_EQ(CaughtCommError([&] { comm.SetBaudRate(cbr600); }).ErrorCode, INT32_MAX);
}

}  // namespace
}  // namespace commtest
