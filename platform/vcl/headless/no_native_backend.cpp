// The native backend of programs built without one (vcl_headless): command-line programs that
// must run on machines without any window system libraries. No display is ever available, so
// BackendKind::Automatic resolves to the headless backend, and a request for the native one gets
// the headless one as well.
#include "vcl/backend.h"

namespace vcl {

std::unique_ptr<Backend> CreateNativeBackend() { return CreateHeadlessBackend(); }

bool NativeDisplayAvailable() { return false; }

}  // namespace vcl
