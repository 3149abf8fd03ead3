/*
 * Builds the JSON text of a scan or of a port list and returns it as a string; nothing is printed
 * here. ScanDocument and ListDocument open the root object and pass one json::Writer down to the
 * helpers, each of which writes one complete value where the writer stands. A key therefore has to
 * be written just before its helper is called. Paths and messages go through SystemTextToUtf8 on
 * the way.
 */
#include "cli_json.h"

#include <cmath>
#include <string>
#include <utility>

#include "json_writer.h"
#include "system_text.h"

namespace cli {

namespace {

using json::Layout;

// Text the system handed over, or null where there is none.
void SystemStringOrNull(json::Writer& out, const std::string& text) {
  // Empty text is how the callers' records say "absent". The key is already written by then, so
  // some value has to follow it.
  if (text.empty()) {
    out.Null();
  } else {
    out.String(SystemTextToUtf8(text));
  }
}

// Unknown leaves the switch and shares the fallback name, which claims neither of the two causes.
const char* RefusalName(port_report::RefusalKind kind) {
  switch (kind) {
    case port_report::RefusalKind::Busy:
      return "busy";
    case port_report::RefusalKind::AccessDenied:
      return "access_denied";
    case port_report::RefusalKind::NotSerial:
      return "not_serial";
    case port_report::RefusalKind::Unknown:
      break;
  }
  return "busy_or_denied";
}

// The outcome's name in the document. Every outcome has one: a new outcome must be named here
// before the program builds. A refused port is named by what its device told.
const char* OutcomeName(PortOutcome outcome, const port_report::Refusal& refusal) {
  switch (outcome) {
    case PortOutcome::Found:
      return "found";
    case PortOutcome::NoSuchPort:
      return "no_such_port";
    case PortOutcome::BusyOrDenied:
      // The only outcome that looks at the refusal. One of kind NotSerial gives the same
      // "not_serial" as the outcome NotSerial, so a reader of the document cannot tell the two
      // apart.
      return RefusalName(refusal.kind);
    case PortOutcome::NotSerial:
      return "not_serial";
    case PortOutcome::NoAnswer:
      return "no_answer";
    case PortOutcome::HungUp:
      return "hung_up";
    case PortOutcome::OtherAnswer:
      return "other_answer";
    case PortOutcome::Failed:
      return "failed";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, which lets
  // the compiler report an outcome left out.
  return "failed";
}

void WriteAttempt(json::Writer& out, const ReportedAttempt& reported) {
  const PortAttempt& attempt = reported.attempt;
  out.BeginObject().Key("port").String(attempt.deviceName).Key("path");
  SystemStringOrNull(out, attempt.path);
  out.Key("outcome")
      .String(OutcomeName(attempt.outcome, reported.refusal))
      .Key("reason")
      .String(port_report::AttemptReason(attempt, reported.refusal))
      .Key("ms")
      .Number(std::lround(reported.ms));
  // These members are left out, not null, when they do not apply: "answer" needs a reply from the
  // device, and "error_code" appears only together with "message". The time above is rounded to
  // whole milliseconds, 12.5 to 13.
  if (attempt.outcome == PortOutcome::Found || attempt.outcome == PortOutcome::OtherAnswer)
    out.Key("answer").Number(attempt.reply);
  if (!attempt.message.empty()) {
    out.Key("error_code").Number(attempt.errorCode);
    out.Key("message").String(SystemTextToUtf8(attempt.message));
  }
  out.EndObject();
}

// A name the device may leave out is null then.
void WriteUsbDevice(json::Writer& out, const serial::UsbDevice& usb) {
  // Pointers, so no string is copied; the table's order is the order of the members in the
  // document.
  const std::pair<const char*, const std::string*> members[] = {
      {"vid", &usb.vendorId},        {"pid", &usb.productId},
      {"serial", &usb.serialNumber}, {"manufacturer", &usb.manufacturer},
      {"product", &usb.product},     {"location", &usb.location}};
  out.BeginObject();
  for (const auto& [key, value] : members) {
    out.Key(key);
    SystemStringOrNull(out, *value);
  }
  out.EndObject();
}

void WriteListedPort(json::Writer& out, const port_report::ListedPort& port) {
  out.BeginObject().Key("name").String(port.name);
  out.Key("path").String(SystemTextToUtf8(port.path));
  out.Key("device");
  SystemStringOrNull(out, port.device);
  out.Key("aliases").BeginArray();
  // A port without aliases gets an empty array, not null.
  for (const std::string& alias : port.aliases) out.String(SystemTextToUtf8(alias));
  out.EndArray().Key("description");
  SystemStringOrNull(out, port.description);
  out.Key("usb");
  if (port.usb) {
    WriteUsbDevice(out, *port.usb);
  } else {
    out.Null();
  }
  // The words the line shows in brackets: why the port is never probed.
  out.Key("note");
  SystemStringOrNull(out, port.note);
  out.EndObject();
}

}  // namespace

std::string ScanDocument(const RunRecord& run) {
  json::Writer out;
  out.BeginObject(Layout::Lines).Key("schema_version").Number(kJsonSchemaVersion);
  // Present only when --port was given, even if its text was empty.
  if (run.portText) out.Key("port_text").String(SystemTextToUtf8(*run.portText));
  out.Key("attempts").BeginArray(Layout::Lines);
  for (const ReportedAttempt& attempt : run.attempts) WriteAttempt(out, attempt);
  // "found" and "port" come from the same optional and so always agree: true with a name, or false
  // with null.
  out.EndArray().Key("found").Bool(run.found.has_value()).Key("port");
  if (run.found) {
    out.String(*run.found);
  } else {
    out.Null();
  }
  out.Key("devices").BeginArray();
  for (const FoundDevice& device : run.devices) {
    out.BeginObject().Key("port").String(device.port).Key("path");
    SystemStringOrNull(out, device.path);
    out.EndObject();
  }
  out.EndArray();
  // Written only when true, so a run that was not interrupted has no such member; "error" follows
  // the same pattern.
  if (run.interrupted) out.Key("interrupted").Bool(true);
  if (run.error) out.Key("error").String(*run.error);
  return out.Key("result").String(run.result).EndObject().Finish();
}

std::string ListDocument(const std::vector<port_report::ListedPort>& ports) {
  json::Writer out;
  out.BeginObject().Key("schema_version").Number(kJsonSchemaVersion);
  out.Key("ports").BeginArray(Layout::Lines);
  // Without ports the document still has its "ports" array, which is then empty.
  for (const port_report::ListedPort& port : ports) WriteListedPort(out, port);
  return out.EndArray().EndObject().Finish();
}

}  // namespace cli
