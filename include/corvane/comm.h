// The serial port component in one include: TComm and its companions, the runtime layer they
// stand on (exceptions, threads, the main thread's queue of synchronised calls) and the serial
// services. Line events reach the On... handlers only when the main thread serves that queue:
// see rtl/synchronize.h (SynchronizeWaitHandle, CheckSynchronize, ServeSynchronizeFor).
#pragma once

#include "comm/CommEventThread.h"
#include "comm/CommPort.h"
#include "rtl/exceptions.h"
#include "rtl/synchronize.h"
#include "rtl/thread.h"
#include "serial/serial.h"
