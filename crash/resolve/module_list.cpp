/*
 * Keeps the list of loaded ELF objects in step with the process. Refresh takes what LoadedObjects
 * reports and reuses the symbols and debug information of any object already known at the same
 * handle, path and name whose file has not changed. For the rest it reads symbols from the file,
 * or from the image in memory for the vDSO. modules_ and extras_ stay parallel and sorted by
 * handle, and codeRanges_ gathers every module's executable ranges sorted by start. Build-given
 * overrides and debug information are matched to a module by full path or file name, and
 * FindModule and NameAddress turn an address into a module index and names.
 */
#include "crash/resolve/module_list.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tv::crash {

// Per-module data kept apart from ModuleEntry; mtime decides on the next Refresh whether the code
// ranges, symbols and debug information are reused or read again.
struct ModuleList::Extra {
    std::vector<CodeRange> code;
    symbols::ElfSymbolTable symbols;
    symbols::DebugInfo debug;
    std::int64_t mtime = 0;
    bool seen = false;
};

namespace {

std::string FileName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// readlink does not terminate the buffer, so the returned length bounds the string; an error gives
// an empty string.
std::string SelfExe() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// "6.4.2" of libQt6Core.so.6.4.2: the version the file name carries after ".so.".
std::string VersionFromFileName(const std::string& path) {
    // realpath follows links, so a loader name such as libQt6Core.so.6 yields the version of the
    // file it points to; a name without ".so.", like the main program's, gives an empty version.
    char real[PATH_MAX];
    std::string name = FileName(::realpath(path.c_str(), real) != nullptr ? std::string(real) : path);
    std::size_t so = name.find(".so.");
    if (so == std::string::npos)
        return {};
    return name.substr(so + 4);
}

// Nanoseconds of the file's last change. It is 0 for an empty path or a failed stat, so the vDSO
// and other objects without a path compare equal across refreshes and are reused while their
// handle stays the same.
std::int64_t ModificationTime(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

} // namespace

ModuleList::ModuleList() = default;
ModuleList::~ModuleList() = default;

void ModuleList::Refresh() {
    std::vector<LoadedObject> found = LoadedObjects();
    for (auto& extra : extras_)
        extra->seen = false;

    std::vector<ModuleEntry> modules;
    std::vector<std::unique_ptr<Extra>> extras;
    for (std::size_t i = 0; i < found.size(); ++i) {
        ModuleEntry e;
        e.handle = found[i].handle;
        e.size = found[i].size;
        e.loadBias = found[i].loadBias;
        e.path = std::move(found[i].loaderName);
        bool isVdso = false;
        if (e.path.empty() && i == 0)
            e.path = SelfExe(); // the main program comes first, without a name
        // Any other nameless object is left out of the list.
        if (e.path.empty())
            continue;
        // A name that is not an absolute path has no file to read, so it is kept only as the name;
        // symbols are read for it only when it contains "vdso", and then from memory.
        if (e.path[0] != '/') {
            isVdso = e.path.find("vdso") != std::string::npos;
            e.name = e.path;
            e.path.clear();
        } else {
            e.name = FileName(e.path);
        }
        std::int64_t mtime = ModificationTime(e.path);
        // Keep what was read before unless the object moved or its file changed.
        auto known = std::find_if(modules_.begin(), modules_.end(), [&](const ModuleEntry& m) {
            return m.handle == e.handle && m.path == e.path && m.name == e.name;
        });
        // A known entry is reused only while its Extra is still there and the modification time
        // matches. An earlier object with the same handle, path and name may already have taken
        // that Extra, leaving it null, and then the module is read anew.
        if (known != modules_.end()) {
            std::size_t k = static_cast<std::size_t>(known - modules_.begin());
            if (extras_[k] && extras_[k]->mtime == mtime) {
                modules.push_back(*known);
                extras.push_back(std::move(extras_[k]));
                continue;
            }
        }
        auto extra = std::make_unique<Extra>();
        extra->code = std::move(found[i].code);
        extra->mtime = mtime;
        try {
            // The vDSO image is read in place at its handle, size bytes long. A thrown exception
            // leaves the default symbol table in extra.
            if (isVdso)
                extra->symbols = symbols::ElfSymbolTable::FromImage(
                    {reinterpret_cast<const std::uint8_t*>(e.handle), static_cast<std::size_t>(e.size)});
            else if (!e.path.empty())
                extra->symbols = symbols::ElfSymbolTable::FromFile(e.path);
        } catch (const std::exception&) {
            // A module whose file cannot be read is listed without names.
        }
        e.version = e.path.empty() ? std::string() : VersionFromFileName(e.path);
        modules.push_back(std::move(e));
        extras.push_back(std::move(extra));
    }

    // Sorted by handle, extras kept parallel.
    std::vector<std::size_t> order(modules.size());
    // Indices are sorted by their module's handle, so one permutation moves both vectors alike.
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return modules[a].handle < modules[b].handle; });
    // Entries that were not found this time, and Extras that were not reused, are released here.
    // Overrides are then reapplied to every entry, reused ones included.
    modules_.clear();
    extras_.clear();
    codeRanges_.clear();
    for (std::size_t i : order) {
        modules_.push_back(std::move(modules[i]));
        extras_.push_back(std::move(extras[i]));
        codeRanges_.insert(codeRanges_.end(), extras_.back()->code.begin(), extras_.back()->code.end());
        ApplyOverrides(modules_.size() - 1);
    }
    // Ranges from all modules are appended one module after another, so they are sorted by start
    // once at the end.
    std::sort(codeRanges_.begin(), codeRanges_.end(),
              [](const CodeRange& a, const CodeRange& b) { return a.start < b.start; });
}

void ModuleList::ApplyOverrides(std::size_t index) {
    ModuleEntry& m = modules_[index];
    // Matching overrides are applied in the order they were given, so for each field the last
    // non-empty value wins; an empty version or description keeps the value already there.
    for (const auto& o : overrides_) {
        if (o.file == m.path || o.file == m.name) {
            if (!o.version.empty())
                m.version = o.version;
            if (!o.description.empty())
                m.description = o.description;
        }
    }
}

// Kept for later Refresh calls and applied to the current list at once. Repeated calls for the
// same file add entries rather than replacing earlier ones.
void ModuleList::SetModuleInfo(const std::string& file, const std::string& version, const std::string& description) {
    overrides_.push_back({file, version, description});
    for (std::size_t i = 0; i < modules_.size(); ++i)
        ApplyOverrides(i);
}

bool ModuleList::SetDebugInfo(const std::string& file, symbols::DebugInfo info) {
    std::string target = file;
    // Refresh stores the main program under this link's target, so the link is resolved to match
    // it by path.
    if (target == "/proc/self/exe")
        target = SelfExe();
    // Only the first matching module receives the information, replacing any given to it before.
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        if (modules_[i].path == target || modules_[i].name == target) {
            extras_[i]->debug = std::move(info);
            return true;
        }
    }
    return false;
}

int ModuleList::FindModule(std::uintptr_t address) const {
    // upper_bound finds the first module starting above address, so only the one before it can
    // hold the address. With handle 0x1000 and size 0x500, 0x14ff gives its index and 0x1500 gives
    // -1.
    auto it = std::upper_bound(modules_.begin(), modules_.end(), address,
                               [](std::uintptr_t a, const ModuleEntry& m) { return a < m.handle; });
    if (it == modules_.begin())
        return -1;
    --it;
    // handle is at most address here, so the unsigned difference cannot wrap.
    if (address - it->handle >= it->size)
        return -1;
    return static_cast<int>(it - modules_.begin());
}

bool ModuleList::NameAddress(int moduleIndex, std::uintptr_t address, std::vector<Name>& out) const {
    out.clear();
    if (moduleIndex < 0 || static_cast<std::size_t>(moduleIndex) >= modules_.size())
        return false;
    const Extra& extra = *extras_[static_cast<std::size_t>(moduleIndex)];
    // Debug information and ELF symbols both use the file's virtual addresses, so the load bias is
    // taken off first.
    std::uint64_t fileAddress = address - modules_[static_cast<std::size_t>(moduleIndex)].loadBias;
    if (!extra.debug.Empty()) {
        for (auto& frame : extra.debug.LookupFrames(fileAddress))
            out.push_back({4, std::move(frame.unit), std::move(frame.className), std::move(frame.procedure), frame.line});
        // An address that the debug information does not cover falls through to the ELF symbols.
        if (!out.empty())
            return true;
    }
    if (const symbols::ElfSymbol* sym = extra.symbols.Find(fileAddress)) {
        symbols::SplitName split = symbols::SplitQualifiedName(symbols::Demangle(sym->name));
        // A symbol whose name splits to no procedure names nothing, and out stays empty.
        if (split.procedure.empty())
            return false;
        int kind = split.className.empty() ? 2 : 3;
        out.push_back({kind, std::string(), std::move(split.className), std::move(split.procedure), 0});
        return true;
    }
    return false;
}

} // namespace tv::crash
