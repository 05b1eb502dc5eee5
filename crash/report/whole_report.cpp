/*
 * Gathers the live inputs of a report for a captured fault and hands them to BuildReport.
 * CollectReportInputs refreshes the module list first, because the application name, the exception
 * module, the call-stack names and the module table all come from it. It then adds the
 * circumstances the fault context lacks and the system values for the executable's file system,
 * and reads the two memory blocks the processor dump shows.
 */
#include "crash/report/whole_report.h"

#include "crash/resolve/call_stack.h"
#include "crash/capture/memory_reader.h"
#include "crash/capture/stack_scan.h"
#include "crash/report/system_values.h"

#include <unistd.h>

#include <climits>

namespace tv::crash {

namespace {

std::string SelfExe() {
    char buf[PATH_MAX];
    // readlink does not NUL-terminate, so the string is built from the returned length. Failure
    // (-1) gives an empty path, which leaves the disk values empty.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::uint8_t> ReadIfWhole(MemoryReader& reader, std::uintptr_t address, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // A partial read counts as none and empties the vector, so the dump is left out; an address of
    // 0 is never read.
    if (address == 0 || !reader.Read(address, bytes.data(), size))
        bytes.clear();
    return bytes;
}

} // namespace

ReportInputs CollectReportInputs(const FaultContext& fault, ModuleList& modules, const ReportCircumstances& circumstances) {
    modules.Refresh();
    ReportInputs in;

    const std::string exe = SelfExe();
    in.startTime = circumstances.startTime;
    for (const auto& m : modules.Modules()) {
        // The main module is matched by its full path. Its description is preferred, with the
        // module name used when the description is empty.
        if (!exe.empty() && m.path == exe) {
            in.appName = m.description.empty() ? m.name : m.description;
            in.appVersion = m.version;
            break;
        }
    }
    if (in.appName.empty())
        in.appName = exe.substr(exe.rfind('/') == std::string::npos ? 0 : exe.rfind('/') + 1);
    in.parameters = CommandLineParameters();

    // Without a given time, the time of collection is used.
    in.exceptionTime = circumstances.exceptionTime.value_or(ReportTimeNow());
    in.exceptionAddress = fault.faultAddress;
    if (const int index = modules.FindModule(fault.faultAddress); index >= 0)
        in.exceptionModule = modules.Modules()[static_cast<std::size_t>(index)].name;
    in.exceptionType = fault.exceptionClass;
    in.exceptionMessage = fault.message;

    in.guiProgram = circumstances.guiProgram;
    in.formClass = circumstances.formClass;
    in.formText = circumstances.formText;
    in.controlClass = circumstances.controlClass;
    in.controlText = circumstances.controlText;

    in.system = CollectSystemValues(exe);

    // The context's stack pointer comes first, then the saved rsp when registers were captured,
    // else 0, which leaves the stack dump empty.
    const std::uintptr_t stackPointer =
        fault.stackPointer != 0 ? fault.stackPointer : (fault.hasRegisters ? fault.registers.rsp : 0);
    // Addresses scanned earlier are only named here; otherwise the stack is scanned now against
    // the modules' code ranges, up to the stack's top.
    if (circumstances.scannedStack) {
        in.callStack = NameCallStack(*circumstances.scannedStack, modules);
    } else {
        StackScanner scanner(modules.CodeRanges());
        in.callStack = NameCallStack(scanner.Scan(fault.faultAddress, stackPointer, fault.stack.top), modules);
    }
    in.modules = modules.Modules();

    in.cpu.hasRegisters = fault.hasRegisters;
    in.cpu.registers = fault.registers;
    in.cpu.stackPointer = stackPointer;
    in.cpu.address = fault.faultAddress;
    MemoryReader reader;
    // Reads 128 bytes at the stack pointer and 256 bytes at the fault address, the sizes the
    // 16-line dump needs.
    in.cpu.stackBytes = ReadIfWhole(reader, stackPointer, kDumpStackBytes);
    in.cpu.memoryBytes = ReadIfWhole(reader, fault.faultAddress, kDumpMemoryBytes);
    return in;
}

std::string BuildWholeReport(const TFaultModuleOptions& options, const FaultContext& fault, ModuleList& modules,
                             const ReportCircumstances& circumstances) {
    return BuildReport(options, CollectReportInputs(fault, modules, circumstances));
}

} // namespace tv::crash
