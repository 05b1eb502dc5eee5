#include "app/codegram/codegram_storage.h"

#include "link/command_frames.h"
#include "platform/private_profile.h"

#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace tv::app {

namespace {

unsigned HexValue(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return 0; // lower-case letters included: the template's text is upper case by rule
}

// The profile reader hands the file's Windows-1251 text over as UTF-8. The hex-pair positions are
// those of the file's characters, so each character becomes one position again: ASCII as it is,
// anything else (no hex digit in any case) as '?'.
std::string FileCharacters(std::string_view utf8) {
    std::string positions;
    positions.reserve(utf8.size());
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            positions += c;
        else if ((byte & 0xC0) != 0x80) // a lead byte starts a character; continuation bytes do not
            positions += '?';
    }
    return positions;
}

std::size_t ByteCount(const link::CodegramTemplate& codegram) {
    return std::min<std::size_t>(codegram.Size, link::kMaxCodegram);
}

} // namespace

std::uint8_t HexPair(std::string_view text, std::size_t index) {
    const auto at = [&](std::size_t i) { return i < text.size() ? HexValue(text[i]) : 0u; };
    return static_cast<std::uint8_t>(16 * at(2 * index) + at(2 * index + 1));
}

void FillCodegramBytes(link::CodegramTemplate& codegram, std::string_view text) {
    for (std::size_t i = 0; i < ByteCount(codegram); ++i)
        codegram.Data[i] = HexPair(text, i);
}

std::string CodegramText(const link::CodegramTemplate& codegram) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < ByteCount(codegram); ++i) {
        text += kDigits[codegram.Data[i] >> 4];
        text += kDigits[codegram.Data[i] & 0x0F];
    }
    return text;
}

void CheckCodegramHoldsId(const link::CodegramTemplate& codegram) {
    if (link::TemplateHoldsId(codegram))
        return;
    throw ECodegramError("Метка не записана: в кодограмме длиной " + std::to_string(codegram.Size) +
                         " байт нет места для ID (4 байта с положения " + std::to_string(codegram.IDpos) +
                         "). Исправьте длину или положение ID в \"Кодограмма…\".");
}

link::CodegramTemplate LoadCodegram(const std::string& iniPath) {
    const platform::PrivateProfile ini(iniPath);
    link::CodegramTemplate codegram;
    const auto size = static_cast<std::uint8_t>(ini.ReadInteger(kCodegramSection, "Size", 18) & 0xFF);
    codegram.Size = static_cast<std::uint8_t>(std::min<std::size_t>(size, link::kMaxCodegram));
    codegram.IDpos = static_cast<std::uint8_t>(ini.ReadInteger(kCodegramSection, "IDpos", 11) & 0xFF);
    FillCodegramBytes(codegram,
                      FileCharacters(ini.ReadString(kCodegramSection, "Data", link::kDefaultCodegramText)));
    return codegram;
}

void StoreCodegram(const link::CodegramTemplate& codegram, const std::string& iniPath) {
    platform::PrivateProfile ini(iniPath);
    ini.WriteString(kCodegramSection, "Data", CodegramText(codegram));
    ini.WriteInteger(kCodegramSection, "Size", codegram.Size);
    ini.WriteInteger(kCodegramSection, "IDpos", codegram.IDpos);
}

std::string CodegramIniPath(const std::string& programFile, const std::string& configDir) {
    const std::filesystem::path program(programFile);
    const std::string beside = programFile + ".ini";
    std::string folder = program.parent_path().string();
    if (folder.empty())
        folder = ".";
    const bool fileExists = ::access(beside.c_str(), F_OK) == 0;
    if ((fileExists && ::access(beside.c_str(), W_OK) == 0) || (!fileExists && ::access(folder.c_str(), W_OK) == 0))
        return beside;
    return (std::filesystem::path(configDir) / (program.filename().string() + ".ini")).string();
}

std::string DefaultCodegramIniPath() {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec)
        program = "tazlin_veda";
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const std::string path = CodegramIniPath(program, QFile::encodeName(config).toStdString());
    if (path != program + ".ini")
        QDir().mkpath(config);
    return path;
}

} // namespace tv::app
