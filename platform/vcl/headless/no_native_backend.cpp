// The native backend of programs built without one (vcl_headless): command-line programs that
// must run on machines without any window system libraries. They ask for the headless backend;
// should one ask for the native backend, it gets the headless one as well, since there is no
// window system to open.
#include "vcl/backend.h"

namespace vcl {

std::unique_ptr<Backend> CreateNativeBackend() { return CreateHeadlessBackend(); }

std::string NativeDisplayProblem() { return {}; }

}  // namespace vcl
