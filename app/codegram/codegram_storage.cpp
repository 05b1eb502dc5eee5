/*
 * Translates the codegram template to and from its INI entries and picks the INI files it is read
 * from and stored to. Bytes travel as hex text: FillCodegramBytes decodes pairs through HexPair
 * and CodegramText encodes them, both bounded by ByteCount. LoadCodegram reads the keys through
 * PrivateProfile and rebuilds the file's character positions before decoding, and StoreCodegram
 * writes the keys back. DefaultCodegramFiles finds the running program and hands its paths to
 * ResolveCodegramFiles.
 */
#include "app/codegram/codegram_storage.h"

#include "link/command_frames.h"
#include "platform/private_profile.h"

#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <cstring>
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
        // A Cyrillic letter arrives as two UTF-8 bytes such as 0xD0 0x96 and yields one '?': the
        // lead byte adds it, the continuation byte adds nothing.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            positions += c;
        else if ((byte & 0xC0) != 0x80) // a lead byte starts a character; continuation bytes do not
            positions += '?';
    }
    return positions;
}

std::size_t ByteCount(const link::CodegramTemplate& codegram) {
    // Every loop over Data stops here, so a Size above kMaxCodegram never reaches past
    // kMaxCodegram bytes.
    return std::min<std::size_t>(codegram.Size, link::kMaxCodegram);
}

} // namespace

std::uint8_t HexPair(std::string_view text, std::size_t index) {
    const auto at = [&](std::size_t i) { return i < text.size() ? HexValue(text[i]) : 0u; };
    // For text "A1B", index 0 gives 0xA1, and index 1 reads 'B' and a position past the end,
    // giving 0xB0.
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
    // The low 8 bits are taken before the clip, so 300 becomes 44 and is then held to
    // kMaxCodegram.
    const auto size = static_cast<std::uint8_t>(ini.ReadInteger(kCodegramSection, "Size", 18) & 0xFF);
    codegram.Size = static_cast<std::uint8_t>(std::min<std::size_t>(size, link::kMaxCodegram));
    codegram.IDpos = static_cast<std::uint8_t>(ini.ReadInteger(kCodegramSection, "IDpos", 11) & 0xFF);
    // Size must already be final here, since it sets how many pairs are decoded.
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

std::optional<std::string> CodegramFileProblem(const std::string& iniPath) {
    int error = 0;
    std::string what;
    switch (platform::CheckProfileFile(iniPath, &error)) {
    case platform::ProfileFileState::missing:
    case platform::ProfileFileState::regular:
        return std::nullopt;
    case platform::ProfileFileState::notRegular:
        what = "это не обычный файл";
        break;
    case platform::ProfileFileState::tooLarge:
        what = "файл больше " + std::to_string(platform::kMaxProfileFileSize / 1024) + " КБ";
        break;
    case platform::ProfileFileState::unreadable:
        what = std::string("файл не читается: ") + std::strerror(error);
        break;
    }
    return "Файл кодограммы " + iniPath + " не прочитан (" + what +
           "). Используется заводская кодограмма; файл не будет перезаписан.";
}

bool MayWrite(const std::string& path, bool exists) {
    if (exists)
        return ::access(path.c_str(), W_OK) == 0;
    std::string folder = std::filesystem::path(path).parent_path().string();
    // A new file needs a writable folder; a bare name such as "tv.ini" has an empty parent and is
    // checked against the current folder.
    return ::access(folder.empty() ? "." : folder.c_str(), W_OK) == 0;
}

CodegramFiles ResolveCodegramFiles(const std::string& programFile, const std::string& userDir,
                                   const MayWriteCheck& mayWrite) {
    // For programFile "/opt/tv/tv" and userDir "/home/u/.config/tv", beside is "/opt/tv/tv.ini"
    // and own is "/home/u/.config/tv/tv.ini".
    const std::string beside = programFile + ".ini";
    const std::string own =
        (std::filesystem::path(userDir) / (std::filesystem::path(programFile).filename().string() + ".ini")).string();
    // symlink_status: a dangling link or a FIFO is there too, and gets its message when read.
    const auto there = [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
    };
    // The user's copy wins even when a file beside the program exists too.
    if (there(own))
        return {own, own};
    const bool besideThere = there(beside);
    // The file beside the program is read even when it is not writable; only the store then moves
    // to the user's copy.
    return {beside, mayWrite(beside, besideThere) ? beside : own};
}

bool InInstalledProgramFolder(const std::string& programFile) {
    const std::filesystem::path folder = std::filesystem::path(programFile).parent_path().lexically_normal();
    for (const char* installed : {"/usr/bin", "/usr/local/bin", TV_INSTALL_FULL_BINDIR}) {
        // Paths are compared after lexical normalisation only, so "/usr/local/../bin" matches
        // "/usr/bin" while a folder reached through a symbolic link does not.
        if (folder == std::filesystem::path(installed).lexically_normal())
            return true;
    }
    return false;
}

CodegramFiles DefaultCodegramFiles() {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // The bare name has an empty parent path, so it counts as not installed and its file beside it
    // is looked for in the current folder.
    if (ec)
        program = "tazlin_veda";
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const std::string userDir = (std::filesystem::path(QFile::encodeName(config).toStdString()) /
                                 std::filesystem::path(program).filename())
                                    .string();
    CodegramFiles files = InInstalledProgramFolder(program)
                              ? ResolveCodegramFiles(program, userDir, [](const std::string&, bool) { return false; })
                              : ResolveCodegramFiles(program, userDir);
    // The user's folder is created only when the store goes there, ahead of the write at close.
    if (files.Store != program + ".ini")
        QDir().mkpath(QFile::decodeName(QByteArray::fromStdString(userDir)));
    return files;
}

} // namespace tv::app
