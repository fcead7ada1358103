/*
 * Turns the current call stack into text, with a function name and a module+offset for each frame,
 * then the program's build ID if it has one. ModuleStack first looks up each address in a table
 * guarded by g_mu. For the misses it finds the loaded module holding the address and has
 * NameFunctions scan that module's ELF file on disk. The lock is released during that work, so two
 * threads may resolve the same address; the first result stored stays.
 */
#include "foundation/logging/stack.hpp"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace tovarin::logging::detail {

namespace {

constexpr int kMaxFrames = 64;
// Remembered names at most; past it the table starts over.
constexpr size_t kMaxRemembered = 4096;

// A loaded module: its path, load address and address ranges.
struct Module {
  std::string path;  // "/proc/self/exe" for the program itself
  std::string name;  // the file name shown in frames
  uintptr_t base = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;  // [begin, end) of loaded segments
};

std::vector<Module> LoadedModules() {
  std::vector<Module> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* mods = static_cast<std::vector<Module>*>(data);
        Module m;
        const bool program = mods->empty();  // the program comes first
        const char* name = info->dlpi_name;
        if (program || name == nullptr || *name == '\0') {
          if (!program) return 0;  // the vDSO and the like: nothing to read
          // The link opens the running executable even if its file has since been renamed or
          // replaced, so the symbols match the code in memory. The readlink below only supplies a
          // name to show.
          m.path = "/proc/self/exe";
          char buf[4096];
          ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
          m.name = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("program");
        } else {
          m.path = name;
          m.name = name;
        }
        if (auto slash = m.name.rfind('/'); slash != std::string::npos) m.name.erase(0, slash + 1);
        m.base = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          // p_vaddr is relative to the load address, so the sum is the segment's real place in
          // memory.
          uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
          m.ranges.emplace_back(begin, begin + ph.p_memsz);
        }
        mods->push_back(std::move(m));
        return 0;
      },
      &out);
  return out;
}

bool PRead(int fd, void* buf, size_t n, off_t at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, at);
    // End of file counts as failure too: true means all n bytes were filled.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

// NUL-terminated text at `at` (read in small pieces, at most 4 KiB).
std::string ReadName(int fd, off_t at) {
  std::string out;
  char buf[256];
  while (out.size() < 4096) {
    ssize_t r = ::pread(fd, buf, sizeof buf, at);
    if (r <= 0) break;
    const void* nul = std::memchr(buf, '\0', static_cast<size_t>(r));
    if (nul != nullptr) {
      out.append(buf, static_cast<size_t>(static_cast<const char*>(nul) - buf));
      break;
    }
    out.append(buf, static_cast<size_t>(r));
    at += r;
  }
  return out;
}

// Names the functions holding `offsets` (addresses relative to the load
// address) from the module file's symbol table, or its dynamic one when it
// has none. The table is streamed in pieces: nothing stays loaded.
std::map<uintptr_t, std::string> NameFunctions(const std::string& path, const std::vector<uintptr_t>& offsets) {
  std::map<uintptr_t, std::string> names;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return names;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Elf64_Ehdr eh{};
  if (!PRead(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0) {
    return names;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!PRead(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), static_cast<off_t>(eh.e_shoff))) return names;
  const Elf64_Shdr* symtab = nullptr;
  for (const auto& s : sections) {
    if (s.sh_type == SHT_SYMTAB) symtab = &s;
  }
  // A stripped module has no full symbol table but usually keeps the dynamic one, which lacks
  // purely local functions.
  if (symtab == nullptr) {
    for (const auto& s : sections) {
      if (s.sh_type == SHT_DYNSYM) symtab = &s;
    }
  }
  // sh_link is the index of the string table holding the names, so it must lie within the section
  // list before it is used.
  if (symtab == nullptr || symtab->sh_link >= sections.size() || symtab->sh_entsize != sizeof(Elf64_Sym)) {
    return names;
  }
  const Elf64_Shdr& strtab = sections[symtab->sh_link];
  std::vector<uintptr_t> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  // Per offset: the function found (its start and name offset).
  std::map<uintptr_t, std::pair<uintptr_t, uint32_t>> found;
  constexpr size_t kChunk = 2048;  // symbols per read (48 KiB)
  std::vector<Elf64_Sym> chunk(kChunk);
  const size_t count = symtab->sh_size / sizeof(Elf64_Sym);
  for (size_t first = 0; first < count; first += kChunk) {
    const size_t n = std::min(kChunk, count - first);
    if (!PRead(fd, chunk.data(), n * sizeof(Elf64_Sym),
               static_cast<off_t>(symtab->sh_offset + first * sizeof(Elf64_Sym)))) {
      // A failed read ends the scan but keeps the matches found so far.
      break;
    }
    for (size_t i = 0; i < n; ++i) {
      const Elf64_Sym& sym = chunk[i];
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_size == 0) continue;
      // Finds the offsets inside this symbol's half-open range. A function at 0x1000 of size 0x40
      // takes 0x1010 and 0x103f from a sorted list, but not 0xff0 or 0x1040. When several symbols
      // cover an offset, the last one in the table wins.
      auto it = std::lower_bound(sorted.begin(), sorted.end(), sym.st_value);
      for (; it != sorted.end() && *it < sym.st_value + sym.st_size; ++it) found[*it] = {sym.st_value, sym.st_name};
    }
  }
  for (const auto& [offset, fn] : found) {
    // Names are read only for the final matches, so the string table is never loaded whole. A name
    // offset beyond the table is skipped.
    if (fn.second < strtab.sh_size) names[offset] = ReadName(fd, static_cast<off_t>(strtab.sh_offset + fn.second));
  }
  return names;
}

// Names that are not mangled C++, such as those of C functions, come back unchanged. The demangler
// allocates its result with malloc, hence the free.
std::string Demangle(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && d != nullptr) {
    std::string out(d);
    std::free(d);
    return out;
  }
  return name;
}

// Guards g_frames.
std::mutex g_mu;
// pc → its frame's text ("function\n\tmodule+0xoffset\n").
std::unordered_map<uintptr_t, std::string> g_frames;

std::string BuildIDOfProgram() {
  std::string id;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* out = static_cast<std::string*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
          const char* end = p + ph.p_memsz;
          while (p + sizeof(Elf64_Nhdr) <= end) {
            const auto* nh = reinterpret_cast<const Elf64_Nhdr*>(p);
            const char* name = p + sizeof(Elf64_Nhdr);
            // Name and descriptor are each padded to 4 bytes: a name size of 4 stays 4, while 5
            // becomes 8. "GNU" with its NUL is the 4 compared below.
            const char* desc = name + ((nh->n_namesz + 3) & ~3u);
            if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
              for (uint32_t k = 0; k < nh->n_descsz; ++k) {
                *out += fmt::format("{:02x}", static_cast<unsigned char>(desc[k]));
              }
              return 1;
            }
            p = desc + ((nh->n_descsz + 3) & ~3u);
          }
        }
        return 1;  // the program comes first: look no further
      },
      &id);
  return id;
}

}  // namespace

std::string ProgramBuildID() {
  // Worked out on the first call only; later calls copy the stored text.
  static const std::string id = BuildIDOfProgram();
  return id;
}

size_t RememberedFrames() {
  std::lock_guard lock(g_mu);
  return g_frames.size();
}

std::string ModuleStack(int skip) {
  void* raw[kMaxFrames];
  const int n = ::backtrace(raw, kMaxFrames);
  std::vector<uintptr_t> pcs;
  // Entry 0 is ModuleStack itself, so the loop starts at 1. A skip of 1 also drops the caller, and
  // a negative skip counts as 0. Skipped frames still use up places among the kMaxFrames captured.
  for (int i = 1 + std::max(skip, 0); i < n; ++i) {
    // Return addresses point after the call; name the call itself.
    pcs.push_back(reinterpret_cast<uintptr_t>(raw[i]) - 1);
  }
  std::vector<std::string> frames(pcs.size());
  std::vector<size_t> unknown;
  {
    std::lock_guard lock(g_mu);
    for (size_t i = 0; i < pcs.size(); ++i) {
      if (auto it = g_frames.find(pcs[i]); it != g_frames.end()) {
        frames[i] = it->second;
      } else {
        // Stores positions rather than addresses, so each resolved text lands in its place and the
        // stack order holds.
        unknown.push_back(i);
      }
    }
  }
  if (!unknown.empty()) {
    const std::vector<Module> modules = LoadedModules();
    // Offsets per module, then one pass over each module's table.
    std::map<size_t, std::vector<uintptr_t>> wanted;
    // -1 stays for an address in no listed module, such as one in the vDSO; it is printed as a
    // bare pc.
    std::vector<int> module_of(pcs.size(), -1);
    for (size_t i : unknown) {
      for (size_t m = 0; m < modules.size(); ++m) {
        const auto& r = modules[m].ranges;
        if (std::any_of(r.begin(), r.end(), [&](const auto& range) {
              return pcs[i] >= range.first && pcs[i] < range.second;
            })) {
          module_of[i] = static_cast<int>(m);
          // Symbol tables hold addresses before loading, so the base is taken off: pc
          // 0x555555556234 with base 0x555555554000 gives 0x2234.
          wanted[m].push_back(pcs[i] - modules[m].base);
          break;
        }
      }
    }
    std::map<size_t, std::map<uintptr_t, std::string>> named;
    for (const auto& [m, offsets] : wanted) named[m] = NameFunctions(modules[m].path, offsets);
    for (size_t i : unknown) {
      if (module_of[i] < 0) {
        frames[i] = fmt::format("??\n\tpc=0x{:x}\n", pcs[i]);
        continue;
      }
      const auto m = static_cast<size_t>(module_of[i]);
      const uintptr_t offset = pcs[i] - modules[m].base;
      const auto& names = named[m];
      auto it = names.find(offset);
      frames[i] = fmt::format("{}\n\t{}+0x{:x}\n", it == names.end() ? std::string("??") : Demangle(it->second),
                              modules[m].name, offset);
    }
    std::lock_guard lock(g_mu);
    if (g_frames.size() + unknown.size() > kMaxRemembered) g_frames.clear();
    for (size_t i : unknown) g_frames.emplace(pcs[i], frames[i]);
  }
  std::string out;
  for (const auto& f : frames) out += f;
  if (const std::string& id = ProgramBuildID(); !id.empty()) out += "build-id " + id + "\n";
  return out;
}

}  // namespace tovarin::logging::detail
