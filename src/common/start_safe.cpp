#include "common/start_safe.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/task_group.hpp"

namespace tovarin {

namespace {

constexpr int kMaxFrames = 64;
constexpr int kRing = 8;

// The stacks of the last few throws on this thread, keyed by the thrown
// object, so the guard finds the stack of the exception it caught even when
// other exceptions were thrown and caught while it unwound.
struct ThrowRecord {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  int n = 0;
  void* frames[kMaxFrames];
};
struct ThrowRing {
  ThrowRecord records[kRing];
  int next = 0;
  int last = -1;
};
thread_local ThrowRing t_ring;

// ---- symbolisation ----------------------------------------------------------

void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return s;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* d = __cxxabiv1::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && d != nullptr) {
    std::string out(d);
    std::free(d);
    return out;
  }
  return name;
}

struct PcFrame {
  std::string function;
  std::string file;
  int line = 0;
};

int OnPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<PcFrame>*>(data);
  if (function == nullptr) return 0;
  frames->push_back(PcFrame{function, file ? file : "", line});
  return 0;
}

void OnSymInfo(void* data, uintptr_t pc, const char* symname, uintptr_t, uintptr_t) {
  auto* name = static_cast<std::string*>(data);
  if (symname != nullptr) {
    *name = symname;
    return;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) *name = info.dli_sname;
}

// One frame per line pair: "function\n\tfile:line\n" (inlined callers included).
// `all_return` says every address is a return address (stacks taken at a throw).
std::string Symbolize(void* const* frames, int n, bool all_return) {
  std::string out;
  static std::mutex mu;  // libbacktrace builds its tables lazily; keep it simple
  std::lock_guard lk(mu);
  backtrace_state* st = State();
  for (int i = 0; i < n; ++i) {
    // Return addresses point after the call; look up the call itself.
    uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]) - (all_return || i > 0 ? 1 : 0);
    std::vector<PcFrame> pcs;  // inlined calls first, the enclosing function last
    std::string symbol;
    if (st != nullptr) {
      backtrace_pcinfo(st, pc, OnPcInfo, IgnoreError, &pcs);
      backtrace_syminfo(st, pc, OnSymInfo, IgnoreError, &symbol);
    } else {
      OnSymInfo(&symbol, pc, nullptr, 0, 0);
    }
    // Debug info may give short names; the symbol table has the qualified one.
    if (!symbol.empty()) {
      if (pcs.empty()) {
        pcs.push_back(PcFrame{symbol, "", 0});
      } else {
        pcs.back().function = symbol;
      }
    }
    if (pcs.empty()) {
      out += fmt::format("??\n\tpc=0x{:x}\n", pc);
      continue;
    }
    for (const PcFrame& f : pcs) {
      out += Demangle(f.function.c_str());
      out += '\n';
      if (!f.file.empty()) {
        out += fmt::format("\t{}:{}\n", f.file, f.line);
      } else {
        out += fmt::format("\tpc=0x{:x}\n", pc);
      }
    }
  }
  return out;
}

// Newest first: a freed exception's address may be reused by a later one.
const ThrowRecord* FindRecord(const void* object, const std::type_info* type) {
  if (object == nullptr || t_ring.last < 0) return nullptr;
  for (int k = 0; k < kRing; ++k) {
    const ThrowRecord& r = t_ring.records[(t_ring.last - k + kRing) % kRing];
    if (r.object == object && r.type == type) return &r;
  }
  return nullptr;
}

const void* ExceptionObject(const std::exception_ptr& e) {
  // libstdc++'s exception_ptr holds exactly the thrown object's address.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* p = nullptr;
  std::memcpy(&p, &e, sizeof p);
  return p;
}

std::string ThrowStackOf(const std::exception_ptr& e) {
  const ThrowRecord* r = FindRecord(ExceptionObject(e), e.__cxa_exception_type());
  // Frame 0 is the throw hook itself.
  return r && r->n > 1 ? Symbolize(r->frames + 1, r->n - 1, true) : std::string();
}

}  // namespace

// ---- public ----------------------------------------------------------------

std::string DescribeException(const std::exception_ptr& e) {
  if (!e) return "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const Error& err) {
    return err.message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("unknown failure");
  } catch (...) {
  }
  return "unknown failure";
}

std::string LastThrowStack() {
  if (t_ring.last < 0) return "";
  const ThrowRecord& r = t_ring.records[t_ring.last];
  return r.n > 1 ? Symbolize(r.frames + 1, r.n - 1, true) : std::string();
}

std::string CurrentStack() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  // Leave out this function's own frame.
  return n > 1 ? Symbolize(frames + 1, n - 1, true) : std::string();
}

bool Recover(const std::string& name, const FailureCallback& on_failure, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (!on_failure) return false;  // swallowed without a trace, by design
    try {
      std::string stack = ThrowStackOf(e);
      on_failure(name, DescribeException(e), stack);
    } catch (...) {
      // A failing callback is swallowed too: the process must go on.
    }
    return false;
  }
}

void StartSafe(std::string name, FailureCallback on_failure, std::function<void()> fn) {
  StartSafe(ProcessTasks(), std::move(name), std::move(on_failure), std::move(fn));
}

void StartSafe(TaskGroup& group, std::string name, FailureCallback on_failure, std::function<void()> fn) {
  const std::string task = name;
  FailureCallback report = on_failure;
  auto started =
      group.GoWithCallback(std::move(name), std::move(on_failure), [fn = std::move(fn)](const Context&) { fn(); });
  if (started || !report) return;
  // Not started: report it as the task's failure rather than letting it
  // escape into the caller.
  try {
    report(task, started.error().message(), CurrentStack());
  } catch (...) {
  }
}

}  // namespace tovarin

// Every C++ throw passes here first: record the stack where the failure was
// raised, then hand over to the runtime's own implementation.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* tinfo, void (*dest)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  auto& ring = tovarin::t_ring;
  tovarin::ThrowRecord& rec = ring.records[ring.next];
  rec.object = object;
  rec.type = tinfo;
  rec.n = ::backtrace(rec.frames, tovarin::kMaxFrames);
  ring.last = ring.next;
  ring.next = (ring.next + 1) % tovarin::kRing;
  if (real == nullptr) std::abort();  // no runtime to hand over to: cannot throw at all
  real(object, tinfo, dest);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
