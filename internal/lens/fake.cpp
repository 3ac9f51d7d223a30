#include "internal/lens/fake.h"

#include "internal/draw/list.h"

namespace vantrel::lens {

namespace {

// Run ids of the fakes, high enough to stay clear of real text runs.
constexpr draw::RunID kFirstRun = 0xFA000000u;

std::vector<std::string>& names() {
  static std::vector<std::string> n;
  return n;
}

}  // namespace

namespace detail {

fakeCore::fakeCore(std::string name, std::vector<std::string>* log)
    : name_(std::move(name)), log_(log), run_(kFirstRun + static_cast<draw::RunID>(names().size())) {
  names().push_back(name_);
}

void fakeCore::note(const char* what) {
  if (log_ != nullptr) log_->push_back(name_ + " " + what);
}

void fakeCore::draw(draw::List& list) { list.Text(run_, {0, 0}, {1, 1, 1, 1}); }

}  // namespace detail

std::string FakeRunName(draw::RunID id) {
  if (id < kFirstRun || id - kFirstRun >= names().size()) return "";
  return names()[id - kFirstRun];
}

}  // namespace vantrel::lens
