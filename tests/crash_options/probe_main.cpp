// A program that carries an options container (written by faultlog-embed after linking) and prints
// the options it reads from its own file at start-up. Exit 3: it found none.

#include <cstdio>

#include "crash/options/fault_container.h"
#include "crash/options/fault_options.h"
#include "tools/faultlog_embed/options_ini.h"

int main()
{
    tv::crash::TFaultModuleOptions options("/proc/self/exe", 0);
    const auto container = tv::crash::LoadModuleOptions(options, std::string());
    if (!container) {
        std::puts("no options");
        return 3;
    }
    std::printf("; debug information: %zu bytes\n", container->DebugInfo.size());
    std::fputs(tv::crash::FormatOptionsIni(options).c_str(), stdout);
    return 0;
}
