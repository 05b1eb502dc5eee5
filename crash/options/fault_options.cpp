/*
 * Holds a module's crash-reporting options: their defaults, copying, change notification, a
 * versioned stream form, the log file name, exception-filter matching and the process-wide current
 * options. Every setter calls Change, which calls Changed only when no BeginUpdate/EndUpdate
 * bracket is open and the options belong to the module that holds the reporter. ResetToDefaults,
 * Assign and LoadFromStream wrap their many sets in one bracket. LoadFromStream reads into a
 * scratch copy and assigns it at the end, so a stream cut short leaves the options untouched.
 * TFaultModuleOptionsEx adds a watchdog switch and a changed hook, stored in global atomics and
 * acting only for the options registered as current.
 */
#include "crash/options/fault_options.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "crash/options/fault_stream.h"

namespace tv::crash {

namespace {

// Default texts by index. SaveToStream writes customTexts_ in index order and TextStored tests
// these indices, so the order here is the stream's order.
constexpr std::array<const char*, kCustomTextCount> kDefaultTexts = {
    "Information.",
    "Question.",
    "Error.",
    "An error has occurred during program execution.\r\nPlease read the following information for further details.",
    "General",
    "General Information",
    "Call Stack",
    "Call Stack Information",
    "Modules",
    "Modules Information",
    "CPU",
    "CPU Information",
    "&OK",
    "&Terminate",
    "&Restart",
    "&Details",
    "&Send this error via Email",
    "&Attach a Screenshot image",
    "&Copy to Clipboard",
    "Application",
    "Start Date",
    "Name/Description",
    "Version Number",
    "Parameters",
    "Exception",
    "Date",
    "Address",
    "Module",
    "Type",
    "Message",
    "Active Controls",
    "Form Class",
    "Form Text",
    "Control Class",
    "Control Text",
    "Computer",
    "Name",
    "User",
    "Total Memory",
    "Free Memory",
    "Total Disk",
    "Free Disk",
    "Operating System",
    "Type",
    "Build #",
    "Update",
    "Language",
    "Address",
    "Module",
    "Unit",
    "Class",
    "Procedure/Method",
    "Line",
    "SMTP.",
    "Message",
    "Resolving MX record...",
    "Connecting with SMTP server...",
    "Connected with SMTP server.",
    "Sending message...",
    "Request",
    "Please describe the steps to reproduce the error:",
    "&OK",
    "Handle",
    "Name",
    "Description",
    "Version",
    "Size",
    "Path",
    "Registers",
    "Stack",
    "Memory Dump",
};

// Keys of report fields, each a group and a field joined by '|'.
constexpr std::array<const char*, kReportFieldCount> kReportFieldKeys = {
    "Application|Start Date",
    "Application|Name/Description",
    "Application|Version Number",
    "Application|Parameters",
    "Exception|Date",
    "Exception|Address",
    "Exception|Module",
    "Exception|Type",
    "Exception|Message",
    "Active Controls|Form Class",
    "Active Controls|Form Text",
    "Active Controls|Control Class",
    "Active Controls|Control Text",
    "Computer|Name",
    "Computer|User",
    "Computer|Total Memory",
    "Computer|Free Memory",
    "Computer|Total Disk",
    "Computer|Free Disk",
    "Operating System|Type",
    "Operating System|Build #",
    "Operating System|Update",
    "Operating System|Language",
};

constexpr const char* kDefaultFreezeMessage = "The application seems to be frozen.";
// A reserved documentation domain: syntactically valid, never delivered anywhere real.
constexpr const char* kDefaultSenderAddress = "crash.report@example.com";

// Whether a stream of `version` holds text `index`; older streams had fewer texts.
bool TextStored(int index, std::uint16_t version)
{
    // Says which stream versions carry each text. Index 15 is present from 420 on and index 14
    // only after 420. The indices in since450 are present from 450 on, and every other text is
    // always present. Example: in version 430, texts 14 and 15 are read, while text 9 is skipped
    // and keeps the value copied into the scratch options.
    if (index == 15) {
        return version >= 420;
    }
    if (index == 14) {
        return version > 420;
    }
    const bool since450 = (index >= 8 && index <= 11) || (index >= 16 && index <= 18) || index == 23 ||
                          index == 37 || index == 45 || index == 47 || index == 48 || index > 52;
    return !since450 || version >= 450;
}

// The options registered by SetCurrentFaultlogOptions. Being atomic, a reader on any thread sees a
// whole pointer.
std::atomic<TFaultModuleOptionsEx*> gCurrent{nullptr};
// Set process-wide and loaded afresh on each use, so a change affects every instance at once.
std::atomic<TFaultModuleOptionsEx::WatchdogSwitch> gWatchdogSwitch{nullptr};
std::atomic<TFaultModuleOptionsEx::ChangedHook> gChangedHook{nullptr};

} // namespace

const std::array<const char*, kReportFieldCount>& ReportFieldKeys()
{
    return kReportFieldKeys;
}

const std::array<const char*, kCustomTextCount>& DefaultCustomTexts()
{
    return kDefaultTexts;
}

// ---- TFaultStringList -------------------------------------------------------------------------

int TFaultStringList::IndexOf(const std::string& s) const
{
    // An exact, case-sensitive match. With duplicates the first index is returned, and -1 when the
    // string is absent.
    const auto it = std::find(items_.begin(), items_.end(), s);
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void TFaultStringList::Add(std::string s)
{
    items_.push_back(std::move(s));
    // Every mutating method calls onChange_ after the change when one is set; the owning options
    // pass a lambda that calls Change.
    if (onChange_) onChange_();
}

void TFaultStringList::Set(int index, std::string s)
{
    // at() throws std::out_of_range for a bad index, before any notification.
    items_.at(static_cast<std::size_t>(index)) = std::move(s);
    if (onChange_) onChange_();
}

void TFaultStringList::Clear()
{
    items_.clear();
    if (onChange_) onChange_();
}

void TFaultStringList::Assign(const std::vector<std::string>& items)
{
    // The whole list is replaced with a single notification.
    items_ = items;
    if (onChange_) onChange_();
}

// ---- TFaultModuleOptions ----------------------------------------------------------------------

TFaultModuleOptions::TFaultModuleOptions(std::string moduleName, std::uintptr_t moduleHandle)
    : moduleName_(std::move(moduleName)),
      moduleHandle_(moduleHandle),
      filterNames_([this] { Change(); }),
      filterMessages_([this] { Change(); })
{
    // Sets every field through its setter inside one update bracket, so a notification fires at
    // most once, at the end.
    ResetToDefaults();
}

void TFaultModuleOptions::BeginUpdate()
{
    // Counts nested brackets; Change stays silent while the count is positive.
    ++updateCount_;
}

void TFaultModuleOptions::EndUpdate()
{
    --updateCount_;
    // Calls Change unconditionally, and Change decides: only the outermost EndUpdate can notify.
    Change();
}

void TFaultModuleOptions::Change()
{
    // Three conditions must hold: no open bracket, a non-zero handle, and that handle equal to the
    // reporter's module. The scratch options in LoadFromStream and ParseBlock use handle 0, so
    // they never notify.
    if (updateCount_ <= 0 && moduleHandle_ != 0 && moduleHandle_ == ReporterModuleHandle()) {
        Changed();
    }
}

void TFaultModuleOptions::ResetToDefaults()
{
    BeginUpdate();
    // catchExceptions_ is not among these fields and keeps whatever value it had.
    SetReservedFlag1(true);
    SetUseExceptionFilter(true);
    SetDialogOptions(0);
    SetShowDialog(true);
    SetLogInMessageBody(false);
    SetSendWholeLog(false);
    SetAttachScreenshot(false);
    SetShowSendProgress(true);
    SetSaveLogFile(true);
    SetInitialDetailsTab(dtGeneral);
    SetOwnDrawnDialog(true);
    SetFreezeDetection(false);
    // In seconds; streams older than 422 stored milliseconds and are converted on load.
    SetFreezeTimeout(60);
    SetFreezeMessage(kDefaultFreezeMessage);
    SetSenderAddress(kDefaultSenderAddress);
    SetSmtpHost("");
    SetSmtpPort(25);
    SetSmtpUser("");
    SetSmtpPassword("");
    SetTerminateAction(taRestart);
    SetShowTerminateButton(true);
    SetMaxLogEntries(32);
    SetTerminateButtonErrorCount(3);
    SetEmailAddresses("");
    SetEmailSubject("");
    SetSendMode(smNone);
    // Every report-field bit is set.
    SetReportFields(0xFFFFFFFFu);
    SetOutputPath("");
    SetEmailMessage("");
    filterNames_.Clear();
    filterMessages_.Clear();
    for (int i = 0; i < kCustomTextCount; ++i) {
        SetText(i, kDefaultTexts[static_cast<std::size_t>(i)]);
    }
    EndUpdate();
}

void TFaultModuleOptions::Assign(const TFaultModuleOptions* source)
{
    // A null source throws, and assigning an object to itself does nothing.
    if (source == nullptr) {
        throw tv::EConvertError("Impossible to assign nil as TFaultModuleOptions.");
    }
    if (source == this) {
        return;
    }
    BeginUpdate();
    // Each list is copied whole; its notification is held back by the open bracket.
    filterNames_.Assign(source->filterNames_.Items());
    filterMessages_.Assign(source->filterMessages_.Items());
    for (int i = 0; i < kCustomTextCount; ++i) {
        SetText(i, source->Text(i));
    }
    SetCatchExceptions(source->catchExceptions_);
    SetReservedFlag1(source->reservedFlag1_);
    SetUseExceptionFilter(source->useExceptionFilter_);
    SetDialogOptions(source->dialogOptions_);
    SetShowDialog(source->showDialog_);
    SetLogInMessageBody(source->logInMessageBody_);
    SetSendWholeLog(source->sendWholeLog_);
    SetAttachScreenshot(source->attachScreenshot_);
    SetShowSendProgress(source->showSendProgress_);
    SetSaveLogFile(source->saveLogFile_);
    SetInitialDetailsTab(source->initialDetailsTab_);
    SetOwnDrawnDialog(source->ownDrawnDialog_);
    SetFreezeDetection(source->freezeDetection_);
    SetFreezeTimeout(source->freezeTimeout_);
    SetFreezeMessage(source->freezeMessage_);
    SetSenderAddress(source->senderAddress_);
    SetSmtpHost(source->smtpHost_);
    SetSmtpPort(source->smtpPort_);
    SetSmtpUser(source->smtpUser_);
    SetSmtpPassword(source->smtpPassword_);
    SetTerminateAction(source->terminateAction_);
    SetShowTerminateButton(source->showTerminateButton_);
    SetMaxLogEntries(source->maxLogEntries_);
    SetTerminateButtonErrorCount(source->terminateButtonErrorCount_);
    SetEmailAddresses(source->emailAddresses_);
    SetEmailSubject(source->emailSubject_);
    SetSendMode(source->sendMode_);
    SetReportFields(source->reportFields_);
    SetOutputPath(source->outputPath_);
    SetEmailMessage(source->emailMessage_);
    EndUpdate();
}

void TFaultModuleOptions::SaveToStream(TStreamWriter& s) const
{
    // Writes every field without conditions, in the order LoadFromStream reads them. A stream of
    // version 450 or later therefore reads back every field, while catchExceptions_ is never
    // stored.
    s.WriteFlag(reservedFlag1_);
    s.WriteFlag(useExceptionFilter_);
    s.WriteU8(dialogOptions_);
    s.WriteFlag(showDialog_);
    s.WriteFlag(logInMessageBody_);
    s.WriteFlag(sendWholeLog_);
    s.WriteFlag(attachScreenshot_);
    s.WriteFlag(showSendProgress_);
    s.WriteFlag(saveLogFile_);
    s.WriteU8(initialDetailsTab_);
    s.WriteFlag(ownDrawnDialog_);
    s.WriteFlag(freezeDetection_);
    s.WriteI32(freezeTimeout_);
    s.WriteString(freezeMessage_);
    s.WriteString(senderAddress_);
    s.WriteString(smtpHost_);
    s.WriteU16(smtpPort_);
    s.WriteString(smtpUser_);
    s.WriteString(smtpPassword_);
    s.WriteU8(terminateAction_);
    s.WriteFlag(showTerminateButton_);
    s.WriteI32(maxLogEntries_);
    s.WriteI32(terminateButtonErrorCount_);
    s.WriteString(emailAddresses_);
    s.WriteString(emailSubject_);
    s.WriteU8(sendMode_);
    s.WriteU32(reportFields_);
    s.WriteString(outputPath_);
    // Writes as many pairs as the longer list has and pads the shorter one with empty strings.
    // Example: 3 names and 1 message give 3 pairs, with messages 2 and 3 empty, so a load yields
    // two lists of equal length.
    const int pairs = std::max(filterNames_.Count(), filterMessages_.Count());
    s.WriteI32(pairs);
    for (int i = 0; i < pairs; ++i) {
        s.WriteString(i < filterNames_.Count() ? filterNames_[i] : std::string());
        s.WriteString(i < filterMessages_.Count() ? filterMessages_[i] : std::string());
    }
    s.WriteString(emailMessage_);
    for (const auto& text : customTexts_) {
        s.WriteString(text);
    }
}

void TFaultModuleOptions::LoadFromStream(TStreamReader& s, std::uint16_t version)
{
    // Read into a scratch copy so that a stream cut short changes nothing; the copy is then
    // assigned as one update, which fires the change notification once.
    TFaultModuleOptions t(std::string(), 0);
    // Starting from the current values means fields an older version lacks keep their current
    // values rather than the defaults.
    t.Assign(this);
    const std::uint16_t v = version;

    t.reservedFlag1_ = s.ReadFlag();
    t.useExceptionFilter_ = s.ReadFlag();
    t.dialogOptions_ = s.ReadU8();
    t.showDialog_ = s.ReadFlag();
    if (v < 450) {
        t.showDialog_ = !t.showDialog_; // older streams stored "hide the dialog"
    }
    t.logInMessageBody_ = s.ReadFlag();
    if (v >= 450) {
        t.sendWholeLog_ = s.ReadFlag();
        t.attachScreenshot_ = s.ReadFlag();
        t.showSendProgress_ = s.ReadFlag();
    }
    // Version 401 and later; fields a stream does not carry keep the values copied above.
    if (v > 400) {
        t.saveLogFile_ = s.ReadFlag();
        t.initialDetailsTab_ = s.ReadU8();
    }
    if (v > 402) {
        t.ownDrawnDialog_ = s.ReadFlag();
    }
    if (v >= 420) {
        t.freezeDetection_ = s.ReadFlag();
        t.freezeTimeout_ = s.ReadI32();
        // Example: 30000 read from a version-421 stream becomes 30.
        if (v < 422) {
            t.freezeTimeout_ /= 1000; // stored in milliseconds before
        }
        t.freezeMessage_ = s.ReadString();
        if (v >= 450) {
            t.senderAddress_ = s.ReadString();
        }
        t.smtpHost_ = s.ReadString();
    }
    if (v >= 450) {
        t.smtpPort_ = s.ReadU16();
    }
    if (v > 420) {
        t.smtpUser_ = s.ReadString();
        t.smtpPassword_ = s.ReadString();
        t.terminateAction_ = s.ReadU8();
    }
    t.showTerminateButton_ = s.ReadFlag();
    t.maxLogEntries_ = s.ReadI32();
    t.terminateButtonErrorCount_ = s.ReadI32();
    t.emailAddresses_ = s.ReadString();
    t.emailSubject_ = s.ReadString();
    t.sendMode_ = s.ReadU8();
    // Before 450, a mode other than smNone becomes smMailClient when the SMTP host is empty and
    // smSmtpServer otherwise.
    if (v < 450 && t.sendMode_ != smNone) {
        // Older streams only knew "send"; the SMTP host decided how.
        t.sendMode_ = t.smtpHost_.empty() ? smMailClient : smSmtpServer;
    }
    t.reportFields_ = s.ReadU32();
    if (v < 450) {
        s.ReadU8(); // the older set type was one byte wider
    }
    t.outputPath_ = s.ReadString();
    const std::int32_t pairs = s.ReadI32();
    // A negative count stops the load as a read error.
    if (pairs < 0) {
        throw EReadError("Stream read error");
    }
    std::vector<std::string> names;
    std::vector<std::string> messages;
    for (std::int32_t i = 0; i < pairs; ++i) {
        names.push_back(s.ReadString());
        messages.push_back(s.ReadString());
    }
    t.filterNames_.Assign(names);
    t.filterMessages_.Assign(messages);
    t.emailMessage_ = s.ReadString();
    for (int i = 0; i < kCustomTextCount; ++i) {
        if (TextStored(i, v)) {
            t.customTexts_[static_cast<std::size_t>(i)] = s.ReadString();
        }
    }
    // A single Assign applies every field under one bracket; an exception thrown earlier leaves
    // this object untouched.
    Assign(&t);
}

std::vector<std::uint8_t> TFaultModuleOptions::SaveToBytes() const
{
    TStreamWriter w;
    SaveToStream(w);
    return w.Take();
}

std::size_t TFaultModuleOptions::LoadFromBytes(std::span<const std::uint8_t> bytes, std::uint16_t version)
{
    TStreamReader r(bytes);
    LoadFromStream(r, version);
    // Returns the bytes consumed; ParseBlock relies on the same position to find where the debug
    // information starts.
    return r.Position();
}

std::string TFaultModuleOptions::LogFileName() const
{
    // Finds the file-name part of a path. Examples: an outputPath of "/var/log/App.ELF" is
    // returned as it is. With an empty outputPath, a moduleName of "/opt/app/prog.bin" gives
    // "/opt/app/prog.elf". An outputPath of "/tmp/logs" gives "/tmp/logs/prog.elf".
    const auto fileNameStart = [](const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? 0 : slash + 1;
    };
    const auto extension = [&](const std::string& path) {
        const auto dot = path.rfind('.');
        // A dot before the last slash belongs to a folder name, so "/a.b/c" has no extension.
        return dot == std::string::npos || dot < fileNameStart(path) ? std::string() : path.substr(dot);
    };
    std::string ext = extension(outputPath_);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".elf") {
        return outputPath_;
    }
    const auto nameStart = fileNameStart(moduleName_);
    std::string fileName = moduleName_.substr(nameStart);
    const auto dot = fileName.rfind('.');
    // Only the last extension of the module name is dropped; a name without a dot just gets
    // ".elf".
    if (dot != std::string::npos) {
        fileName.erase(dot);
    }
    fileName += ".elf";
    // A module name with no slash and an empty outputPath leave the folder empty, giving a bare
    // file name.
    std::string folder = outputPath_.empty() ? moduleName_.substr(0, nameStart) : outputPath_;
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder + fileName;
}

void TFaultModuleOptions::SetText(int index, std::string v)
{
    // at() throws std::out_of_range for a bad index.
    customTexts_.at(static_cast<std::size_t>(index)) = std::move(v);
    Change();
}

void TFaultModuleOptions::SetCatchExceptions(bool v) { catchExceptions_ = v; Change(); }
void TFaultModuleOptions::SetFreezeDetection(bool v) { freezeDetection_ = v; Change(); }
void TFaultModuleOptions::SetReservedFlag1(bool v) { reservedFlag1_ = v; Change(); }
void TFaultModuleOptions::SetUseExceptionFilter(bool v) { useExceptionFilter_ = v; Change(); }
void TFaultModuleOptions::SetDialogOptions(std::uint8_t v) { dialogOptions_ = v; Change(); }
void TFaultModuleOptions::SetShowDialog(bool v) { showDialog_ = v; Change(); }
void TFaultModuleOptions::SetLogInMessageBody(bool v) { logInMessageBody_ = v; Change(); }
void TFaultModuleOptions::SetSendWholeLog(bool v) { sendWholeLog_ = v; Change(); }
void TFaultModuleOptions::SetAttachScreenshot(bool v) { attachScreenshot_ = v; Change(); }
void TFaultModuleOptions::SetShowSendProgress(bool v) { showSendProgress_ = v; Change(); }
void TFaultModuleOptions::SetSaveLogFile(bool v) { saveLogFile_ = v; Change(); }
void TFaultModuleOptions::SetInitialDetailsTab(std::uint8_t v) { initialDetailsTab_ = v; Change(); }
void TFaultModuleOptions::SetOwnDrawnDialog(bool v) { ownDrawnDialog_ = v; Change(); }
void TFaultModuleOptions::SetFreezeTimeout(std::int32_t seconds) { freezeTimeout_ = seconds; Change(); }
void TFaultModuleOptions::SetFreezeMessage(std::string v) { freezeMessage_ = std::move(v); Change(); }
void TFaultModuleOptions::SetSenderAddress(std::string v) { senderAddress_ = std::move(v); Change(); }
void TFaultModuleOptions::SetSmtpHost(std::string v) { smtpHost_ = std::move(v); Change(); }
void TFaultModuleOptions::SetSmtpPort(std::uint16_t v) { smtpPort_ = v; Change(); }
void TFaultModuleOptions::SetSmtpUser(std::string v) { smtpUser_ = std::move(v); Change(); }
void TFaultModuleOptions::SetSmtpPassword(std::string v) { smtpPassword_ = std::move(v); Change(); }
void TFaultModuleOptions::SetTerminateAction(std::uint8_t v) { terminateAction_ = v; Change(); }
void TFaultModuleOptions::SetShowTerminateButton(bool v) { showTerminateButton_ = v; Change(); }
// A limit below 1 would make the log file's trimming delete more reports than it holds.
void TFaultModuleOptions::SetMaxLogEntries(std::int32_t v) { maxLogEntries_ = v < 1 ? 1 : v; Change(); }
void TFaultModuleOptions::SetTerminateButtonErrorCount(std::int32_t v) { terminateButtonErrorCount_ = v; Change(); }
void TFaultModuleOptions::SetEmailAddresses(std::string v) { emailAddresses_ = std::move(v); Change(); }
void TFaultModuleOptions::SetEmailSubject(std::string v) { emailSubject_ = std::move(v); Change(); }
void TFaultModuleOptions::SetSendMode(std::uint8_t v) { sendMode_ = v; Change(); }
void TFaultModuleOptions::SetReportFields(std::uint32_t v) { reportFields_ = v; Change(); }
void TFaultModuleOptions::SetOutputPath(std::string v) { outputPath_ = std::move(v); Change(); }
void TFaultModuleOptions::SetEmailMessage(std::string v) { emailMessage_ = std::move(v); Change(); }

// ---- TFaultModuleOptionsEx --------------------------------------------------------------------

void TFaultModuleOptionsEx::SetCatchExceptions(bool v)
{
    // The base setter runs first, so the watchdog sees the new value.
    TFaultModuleOptions::SetCatchExceptions(v);
    SwitchWatchdog();
}

void TFaultModuleOptionsEx::SetFreezeDetection(bool v)
{
    TFaultModuleOptions::SetFreezeDetection(v);
    SwitchWatchdog();
}

void TFaultModuleOptionsEx::SwitchWatchdog()
{
    // Only the running module's options drive the watchdog; other modules' options are data.
    if (gCurrent.load() != this) {
        // Options that are not registered as current never touch the watchdog.
        return;
    }
    if (const auto fn = gWatchdogSwitch.load()) {
        // The watchdog runs only while both exception catching and freeze detection are on.
        fn(CatchExceptions() && FreezeDetection());
    }
}

void TFaultModuleOptionsEx::SetWatchdogSwitch(WatchdogSwitch fn)
{
    // Process-wide: the switch serves whichever options are current.
    gWatchdogSwitch.store(fn);
}

void TFaultModuleOptionsEx::SetChangedHook(ChangedHook fn)
{
    gChangedHook.store(fn);
}

void TFaultModuleOptionsEx::Changed()
{
    // Without a hook a change notification does nothing.
    if (const auto fn = gChangedHook.load()) {
        fn(*this);
    }
}

// ---- exception filter ----------------------------------------------------------------------------

namespace {

std::string_view TrimBlanks(std::string_view s)
{
    // Only space, tab, CR and LF count as blanks.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool SameTextIgnoringCase(std::string_view a, std::string_view b)
{
    // Folds ASCII letters only; other bytes must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// The name after the last "::" outside template arguments: "Foo<ns::Bar>" of "tv::Foo<ns::Bar>".
std::string_view UnqualifiedName(std::string_view name)
{
    // `depth` counts open angle brackets, so a "::" inside template arguments is ignored. Example:
    // "a::b<c::d>::e" gives "e". The ++i steps over the second colon.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<') {
            ++depth;
        } else if (name[i] == '>') {
            --depth;
        } else if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            start = i + 2;
            ++i;
        }
    }
    return name.substr(start);
}

} // namespace

// Trims both names, then compares case-insensitively against the full class name and against its
// unqualified name. So filter "Foo" matches class "tv::Foo", but filter "tv::Foo" does not match
// class "Foo". An empty name on either side never matches.
bool ExceptionFilterMatches(std::string_view filterName, std::string_view className)
{
    filterName = TrimBlanks(filterName);
    className = TrimBlanks(className);
    if (filterName.empty() || className.empty()) {
        return false;
    }
    return SameTextIgnoringCase(filterName, className) || SameTextIgnoringCase(filterName, UnqualifiedName(className));
}

int TFaultModuleOptions::FindExceptionFilter(std::string_view className) const
{
    // Returns the first matching index, which ExceptionFilterMessage takes to find the paired
    // message.
    for (int i = 0; i < filterNames_.Count(); ++i) {
        if (ExceptionFilterMatches(filterNames_[i], className)) {
            return i;
        }
    }
    return -1;
}

std::string TFaultModuleOptions::ExceptionFilterMessage(int index) const
{
    // An index outside the message list, including -1, gives an empty string.
    return index >= 0 && index < filterMessages_.Count() ? filterMessages_[index] : std::string();
}

// ---- module and current options ---------------------------------------------------------------

std::uintptr_t ReporterModuleHandle()
{
    // Computed once, on the first call, through a function-local static; 0 when dladdr fails, and
    // Change never notifies for handle 0.
    static const std::uintptr_t handle = [] {
        Dl_info info{};
        // The address of any function of ours tells which loaded object holds the reporter.
        if (dladdr(reinterpret_cast<void*>(&ReporterModuleHandle), &info) != 0) {
            return reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        }
        return std::uintptr_t{0};
    }();
    return handle;
}

void SetCurrentFaultlogOptions(TFaultModuleOptionsEx* options)
{
    // Passing null deregisters the options, and FaultlogActive then returns false.
    gCurrent.store(options);
}

bool FaultlogActive()
{
    return gCurrent.load() != nullptr;
}

TFaultModuleOptionsEx& CurrentFaultlogOptions()
{
    auto* current = gCurrent.load();
    // Throws when no options are registered, rather than returning a dangling reference.
    if (current == nullptr) {
        throw EAssertionFailed("Cannot use 'CurrentFaultlogOptions' function without Faultlog activate. "
                               "(fault_options.cpp, line " + std::to_string(__LINE__) + ")");
    }
    return *current;
}

} // namespace tv::crash
