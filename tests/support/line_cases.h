// The line settings the guest tests on real UART drivers go through (tests/uart/ on the 8250,
// tests/pl011/ on the PL011): each rate up to the UART's highest with 8N1, and each framing (the
// stop bits a UART sends after that many data bits) with each flow control at 9600.
#pragma once

#include <string>
#include <vector>

#include "comm/CommPort.h"

namespace corvane_test {

struct LineCase {
  comm::TBaudRate baud = comm::cbr9600;
  comm::TDatabits data = comm::da8;
  comm::TParity parity = comm::paNone;
  comm::TStopbits stop = comm::sb10;
  comm::TFlowControl flow = comm::fcNone;
};

inline std::string Describe(const LineCase& c) {
  static const char* const kParity[] = {"none", "odd", "even", "mark", "space"};
  static const char* const kStop[] = {"1", "1.5", "2"};
  static const char* const kFlow[] = {"none", "CTS", "DTR", "software", "default"};
  return std::to_string(comm::BaudRateValues[c.baud]) + " baud, " +
         std::to_string(comm::DatabitsValues[c.data]) + " data bits, parity " + kParity[c.parity] +
         ", " + kStop[c.stop] + " stop bits, flow control " + kFlow[c.flow];
}

inline std::vector<LineCase> LineCases(comm::TBaudRate highest) {
  std::vector<LineCase> cases;
  for (int baud = comm::cbr110; baud <= highest; ++baud)
    cases.push_back({.baud = static_cast<comm::TBaudRate>(baud)});
  for (int data = comm::da5; data <= comm::da8; ++data)
    for (int parity = comm::paNone; parity <= comm::paSpace; ++parity)
      for (int stop = comm::sb10; stop <= comm::sb20; ++stop)
        for (int flow = comm::fcNone; flow <= comm::fcSoftware; ++flow) {
          if ((stop == comm::sb15) != (data == comm::da5)) continue;
          cases.push_back({.data = static_cast<comm::TDatabits>(data),
                           .parity = static_cast<comm::TParity>(parity),
                           .stop = static_cast<comm::TStopbits>(stop),
                           .flow = static_cast<comm::TFlowControl>(flow)});
        }
  return cases;
}

// One stop bit fits every byte size, so going through it keeps each step a valid block.
inline void Apply(comm::TComm& port, const LineCase& c) {
  port.SetStopbits(comm::sb10);
  port.SetDatabits(c.data);
  port.SetParity(c.parity);
  port.SetFlowControl(c.flow);
  port.SetBaudRate(c.baud);
  port.SetStopbits(c.stop);
}

}  // namespace corvane_test
