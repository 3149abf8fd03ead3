/*
 * Keeps the state of forms and of the application object and passes it to one backend, chosen when
 * the application object is made. A form's setters store a value first and then name the changed
 * property to the peer, which reads it back from the form; until the first Show there is no peer
 * and the state just waits. Run shows the main form and hands control to the backend's loop, which
 * ends through Terminate.
 */
#include "vcl/forms.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "rtl/exceptions.h"
#include "rtl/synchronize.h"
#include "vcl/backend.h"

namespace vcl {

TApplication* Application = nullptr;

TForm::TForm(rtl::TComponent* owner) : rtl::TComponent(owner) {}

TForm::~TForm() {
  // The controls' widgets live inside the native window: free them while it still exists.
  DestroyComponents();
  // The loop walks a copy, because RemoveControl may shrink controls_ meanwhile.
  for (TControl* control : std::vector<TControl*>(controls_)) control->SetParent(nullptr);
  peer_.reset();
}

void TForm::SetCaption(std::string caption) {
  caption_ = std::move(caption);
  if (peer_ != nullptr) peer_->Update(Property::Caption);
}

void TForm::SetLeftTop(int left, int top) {
  left_ = left;
  top_ = top;
  if (peer_ != nullptr) peer_->Update(Property::Bounds);
}

void TForm::SetClientSize(int width, int height) {
  clientWidth_ = width;
  clientHeight_ = height;
  if (peer_ != nullptr) peer_->Update(Property::Bounds);
}

// The comparison is exact; of two equal names the control parented first wins, and no match gives
// null.
TControl* TForm::FindControl(std::string_view name) const {
  const auto found = std::find_if(controls_.begin(), controls_.end(),
                                  [&](const TControl* c) { return c->Name() == name; });
  return found == controls_.end() ? nullptr : *found;
}

void TForm::Show() {
  if (Application == nullptr) throw std::logic_error("A form is shown only by an application");
  // The window is made once; a later Show reuses it.
  if (peer_ == nullptr) {
    peer_ = Application->GetBackend().CreateForm(*this);
    // Widgets are made in tab order, the controls that take no focus last: the native tab
    // navigation follows the order in which widgets were made.
    std::vector<TControl*> order(controls_);
    // A label, a button of order 1 and a combo box of order 0 become combo box, button, label. Two
    // controls without a tab stop compare equal, so they keep the order they were parented in.
    std::stable_sort(order.begin(), order.end(), [](const TControl* a, const TControl* b) {
      if (a->TabStop() != b->TabStop()) return a->TabStop();
      return a->TabStop() && a->TabOrder() < b->TabOrder();
    });
    for (TControl* control : order) control->AttachPeer(peer_->CreateControl(*control));
  }
  visible_ = true;
  peer_->Show();
}

void TForm::Close() {
  if (Application != nullptr && Application->MainForm() == this) Application->Terminate();
}

void TForm::InsertControl(TControl* control) { controls_.push_back(control); }

void TForm::RemoveControl(TControl* control) {
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
}

BackendKind ResolveBackendKind(BackendKind requested) {
  if (requested != BackendKind::Automatic) return requested;
  // A window program that nobody can see runs until it is killed: only on request.
  const char* choice = std::getenv("CORVANE_HEADLESS");
  // Any other text chooses headless, even "00" or "false".
  if (choice != nullptr && *choice != '\0' && std::string(choice) != "0") {
    return BackendKind::Headless;
  }
  return BackendKind::Native;
}

TApplication::TApplication(BackendKind kind)
    : rtl::TComponent(nullptr), kind_(ResolveBackendKind(kind)) {
  // The destructor does not run for an object whose constructor throws, so the first application
  // stays installed.
  if (Application != nullptr) throw std::logic_error("There is an application object already");
  if (kind_ == BackendKind::Native) {
    const std::string problem = NativeDisplayProblem();
    if (!problem.empty()) throw ENoDisplay(problem);
  }
  backend_ = kind_ == BackendKind::Headless ? CreateHeadlessBackend() : CreateNativeBackend();
  title_ = TitleFromProgramPath(ProgramFilePath());
  Application = this;
}

TApplication::~TApplication() {
  // Forms first: their windows belong to the backend, which goes with the members.
  DestroyComponents();
  // The wake-up may still lead to the backend: cut it before the members go.
  rtl::SetMainThreadWakeup(nullptr);
  Application = nullptr;
}

void TApplication::Initialize() { backend_->Initialize(*this); }

void TApplication::Run() {
  if (mainForm_ != nullptr) mainForm_->Show();
  backend_->Run(*this);
}

void TApplication::ProcessMessages() { backend_->ProcessMessages(*this); }

void TApplication::Terminate() {
  // The flag comes first, so that a loop woken by the backend finds it set.
  terminated_ = true;
  backend_->Terminate();
}

#ifndef _WIN32
void TApplication::WatchReadable(int fd, std::function<void()> ready) {
  backend_->WatchReadable(fd, std::move(ready));
}
#endif

void TApplication::HandleException(const std::exception& error) {
  backend_->ShowErrorBox(title_, ErrorBoxText(rtl::MessageOf(error)));
}

void TApplication::HandleUnknownException() {
  backend_->ShowErrorBox(title_, ErrorBoxText("Unknown exception"));
}

std::string TitleFromProgramPath(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  const auto dot = name.find_last_of('.');
  // "/opt/My.Tool.EXE" loses its last extension and ends as "My.tool"; a name whose one dot stands
  // first gives an empty title.
  if (dot != std::string::npos) name.erase(dot);
  for (std::size_t i = 1; i < name.size(); ++i) {
    name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return name;
}

std::string ErrorBoxText(std::string_view message) {
  std::string text(message);
  // "Not found" gets a stop, "Done!" does not, for "!" sorts before ".". Compared unsigned, bytes
  // from 128 up count as after it.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) {
    text += '.';
  }
  return text;
}

TPoint DesktopCentredOrigin(int desktopWidth, int desktopHeight, int outerWidth, int outerHeight) {
  // A 401 by 301 frame on 1920 by 1080 goes to (759, 389); one wider than the desktop starts at x
  // 0.
  return {std::max(0, (desktopWidth - outerWidth) / 2),
          std::max(0, (desktopHeight - outerHeight) / 2)};
}

}  // namespace vcl
