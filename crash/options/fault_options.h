#pragma once
// The crash reporter's options: every decision of the reporter (catch or not, dialog, log file,
// e-mail, freeze watchdog, report fields) and its 71 captions come from one TFaultModuleOptionsEx.
// The options of a module travel inside its file in a container (fault_container.h) as a
// versioned, scrambled stream (fault_stream.h); older stream versions still load.
//
// Threads: an options object is not locked. It is built and loaded at start-up, before any fault,
// and afterwards changed only on the GUI thread or by the report thread while the faulting thread
// waits (one global handler lock serialises report handling).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exception.h"

namespace tv::crash {

class TStreamReader;
class TStreamWriter;

inline constexpr int kCustomTextCount = 71;

// Stream versions: what a container's stream holds depends on the version it was written with.
// Version 450 and later put every field of today's stream; the writer always writes the current one.
inline constexpr std::uint16_t kFaultStreamVersion = 465;

// DialogOptions bits.
inline constexpr std::uint8_t doSkipDuplicates = 0x01;  // a report equal to a logged one is dropped
inline constexpr std::uint8_t doAskReproduction = 0x02; // the "REQUEST" dialog before save/send

// SendMode values.
enum TSendMode : std::uint8_t {
    smNone = 0,
    smMailClient = 1, // the user's mail client, "mailto:" as its fallback
    smSmtpServer = 2, // SMTP through SmtpHost
    smSmtpDirect = 3, // SMTP straight to each recipient's mail exchanger (MX look-up)
};

// TerminateAction values: what the exception dialog's third button does.
enum TTerminateAction : std::uint8_t {
    taTerminate = 0, // text 13, ends the process
    taRestart = 1,   // text 14, restarts the program
};

// InitialDetailsTab values.
enum TDetailsTab : std::uint8_t { dtGeneral = 0, dtCallStack = 1, dtModules = 2, dtCpu = 3 };

// Bit numbers of ReportFields; each governs one numbered line of the report header.
enum TReportField : int {
    rfAppStartDate = 0,
    rfAppName = 1,
    rfAppVersion = 2,
    rfAppParameters = 3,
    rfExcDate = 4,
    rfExcAddress = 5,
    rfExcModule = 6,
    rfExcType = 7,
    rfExcMessage = 8,
    rfFormClass = 9,
    rfFormText = 10,
    rfControlClass = 11,
    rfControlText = 12,
    rfComputerName = 13,
    rfComputerUser = 14,
    rfTotalMemory = 15,
    rfFreeMemory = 16,
    rfTotalDisk = 17,
    rfFreeDisk = 18,
    rfOsType = 19,
    rfOsBuild = 20,
    rfOsUpdate = 21,
    rfOsLanguage = 22,
};
inline constexpr int kReportFieldCount = 23;

// "Application|Start Date" ... "Operating System|Language", indexed by TReportField.
const std::array<const char*, kReportFieldCount>& ReportFieldKeys();

// The default of every customizable text, indexed 0..70.
const std::array<const char*, kCustomTextCount>& DefaultCustomTexts();

// Raised by a stream that ends before the data it should hold.
class EReadError : public tv::Exception {
public:
    using tv::Exception::Exception;
};

// Raised when an assertion of the reporter fails (the message names the source).
class EAssertionFailed : public tv::Exception {
public:
    using tv::Exception::Exception;
};

// A list of strings that reports every change to its owner. Owned by the options object.
class TFaultStringList {
public:
    explicit TFaultStringList(std::function<void()> onChange) : onChange_(std::move(onChange)) {}
    TFaultStringList(const TFaultStringList&) = delete;
    TFaultStringList& operator=(const TFaultStringList&) = delete;

    int Count() const { return static_cast<int>(items_.size()); }
    // Index 0..Count()-1; out of range throws std::out_of_range.
    const std::string& operator[](int index) const { return items_.at(static_cast<std::size_t>(index)); }
    const std::vector<std::string>& Items() const { return items_; }
    // -1 when absent; exact (case-sensitive) match, as class names are.
    int IndexOf(const std::string& s) const;

    void Add(std::string s);
    void Set(int index, std::string s);
    void Clear();
    void Assign(const std::vector<std::string>& items);

private:
    std::vector<std::string> items_;
    std::function<void()> onChange_;
};

class TFaultModuleOptions {
public:
    // moduleName: the module's full file path (its log file and folder follow from it).
    // moduleHandle: the address the module's image is mapped at (0: no module, no notifications).
    TFaultModuleOptions(std::string moduleName, std::uintptr_t moduleHandle);
    virtual ~TFaultModuleOptions() = default;
    TFaultModuleOptions(const TFaultModuleOptions&) = delete;
    TFaultModuleOptions& operator=(const TFaultModuleOptions&) = delete;

    const std::string& ModuleName() const { return moduleName_; }
    std::uintptr_t ModuleHandle() const { return moduleHandle_; }
    int UpdateCount() const { return updateCount_; }

    // Nested brackets: the change notification fires once, at the outermost EndUpdate.
    void BeginUpdate();
    void EndUpdate();

    virtual void SetCatchExceptions(bool v);
    virtual void SetFreezeDetection(bool v);
    // Copies lists, texts and every field (CatchExceptions too) through the setters, as one update.
    // nullptr raises tv::EConvertError "Impossible to assign nil as TFaultModuleOptions.";
    // assigning the object to itself does nothing.
    virtual void Assign(const TFaultModuleOptions* source);
    virtual void ResetToDefaults();
    // Writes the current stream version's layout.
    virtual void SaveToStream(TStreamWriter& stream) const;
    // Reads a stream written with `version`. All or nothing: a stream that ends early raises
    // EReadError and leaves the object unchanged. Fields and texts the version did not store keep
    // their current values.
    virtual void LoadFromStream(TStreamReader& stream, std::uint16_t version);

    std::vector<std::uint8_t> SaveToBytes() const;
    // Returns the number of bytes the stream took.
    std::size_t LoadFromBytes(std::span<const std::uint8_t> bytes, std::uint16_t version);

    // The log file's full path: the module's file name with ".elf", in OutputPath or beside the
    // module; an OutputPath ending in ".elf" is the full path itself.
    std::string LogFileName() const;

    // Fields (stream order).
    bool ReservedFlag1() const { return reservedFlag1_; }
    bool UseExceptionFilter() const { return useExceptionFilter_; }
    std::uint8_t DialogOptions() const { return dialogOptions_; }
    bool ShowDialog() const { return showDialog_; }
    bool LogInMessageBody() const { return logInMessageBody_; }
    bool SendWholeLog() const { return sendWholeLog_; }
    bool AttachScreenshot() const { return attachScreenshot_; }
    bool ShowSendProgress() const { return showSendProgress_; }
    bool SaveLogFile() const { return saveLogFile_; }
    std::uint8_t InitialDetailsTab() const { return initialDetailsTab_; }
    bool OwnDrawnDialog() const { return ownDrawnDialog_; }
    bool FreezeDetection() const { return freezeDetection_; }
    std::int32_t FreezeTimeout() const { return freezeTimeout_; } // seconds
    const std::string& FreezeMessage() const { return freezeMessage_; }
    const std::string& SenderAddress() const { return senderAddress_; }
    const std::string& SmtpHost() const { return smtpHost_; }
    std::uint16_t SmtpPort() const { return smtpPort_; }
    const std::string& SmtpUser() const { return smtpUser_; }
    const std::string& SmtpPassword() const { return smtpPassword_; }
    std::uint8_t TerminateAction() const { return terminateAction_; }
    bool ShowTerminateButton() const { return showTerminateButton_; }
    std::int32_t MaxLogEntries() const { return maxLogEntries_; }
    std::int32_t TerminateButtonErrorCount() const { return terminateButtonErrorCount_; }
    const std::string& EmailAddresses() const { return emailAddresses_; }
    const std::string& EmailSubject() const { return emailSubject_; }
    std::uint8_t SendMode() const { return sendMode_; }
    std::uint32_t ReportFields() const { return reportFields_; }
    bool HasReportField(TReportField f) const { return (reportFields_ >> f) & 1u; }
    const std::string& OutputPath() const { return outputPath_; }
    const std::string& EmailMessage() const { return emailMessage_; }
    // Run-time only, not in the stream.
    bool CatchExceptions() const { return catchExceptions_; }

    TFaultStringList& ExceptionFilterNames() { return filterNames_; }
    const TFaultStringList& ExceptionFilterNames() const { return filterNames_; }
    TFaultStringList& ExceptionFilterMessages() { return filterMessages_; }
    const TFaultStringList& ExceptionFilterMessages() const { return filterMessages_; }

    // The filter entry that answers an exception of class `className` (as the report shows it,
    // "tv::EConvertError"), or -1. See ExceptionFilterMatches for the rule; the first entry wins.
    int FindExceptionFilter(std::string_view className) const;
    // The message of filter entry `index`; empty when the messages list is shorter.
    std::string ExceptionFilterMessage(int index) const;

    // Index 0..70; out of range throws std::out_of_range.
    const std::string& Text(int index) const { return customTexts_.at(static_cast<std::size_t>(index)); }
    void SetText(int index, std::string v);

    // Each setter stores the value and calls the change notification.
    void SetReservedFlag1(bool v);
    void SetUseExceptionFilter(bool v);
    void SetDialogOptions(std::uint8_t v);
    void SetShowDialog(bool v);
    void SetLogInMessageBody(bool v);
    void SetSendWholeLog(bool v);
    void SetAttachScreenshot(bool v);
    void SetShowSendProgress(bool v);
    void SetSaveLogFile(bool v);
    void SetInitialDetailsTab(std::uint8_t v);
    void SetOwnDrawnDialog(bool v);
    void SetFreezeTimeout(std::int32_t seconds);
    void SetFreezeMessage(std::string v);
    void SetSenderAddress(std::string v);
    void SetSmtpHost(std::string v);
    void SetSmtpPort(std::uint16_t v);
    void SetSmtpUser(std::string v);
    void SetSmtpPassword(std::string v);
    void SetTerminateAction(std::uint8_t v);
    void SetShowTerminateButton(bool v);
    // Values below 1 store 1: the log always keeps the newest report.
    void SetMaxLogEntries(std::int32_t v);
    void SetTerminateButtonErrorCount(std::int32_t v);
    void SetEmailAddresses(std::string v);
    void SetEmailSubject(std::string v);
    void SetSendMode(std::uint8_t v);
    void SetReportFields(std::uint32_t v);
    void SetOutputPath(std::string v);
    void SetEmailMessage(std::string v);

protected:
    // Called by the change notification when the update count is 0 or less and these are the
    // options of the module that runs the reporter. Empty here.
    virtual void Changed() {}
    // The change notification.
    void Change();

private:
    std::string moduleName_;
    std::uintptr_t moduleHandle_;
    int updateCount_ = 0;

    bool reservedFlag1_ = true;
    bool useExceptionFilter_ = true;
    std::uint8_t dialogOptions_ = 0;
    bool showDialog_ = true;
    bool logInMessageBody_ = false;
    bool sendWholeLog_ = false;
    bool attachScreenshot_ = false;
    bool showSendProgress_ = true;
    bool saveLogFile_ = true;
    std::uint8_t initialDetailsTab_ = dtGeneral;
    bool ownDrawnDialog_ = true;
    bool freezeDetection_ = false;
    std::int32_t freezeTimeout_ = 60;
    std::string freezeMessage_;
    std::string senderAddress_;
    std::string smtpHost_;
    std::uint16_t smtpPort_ = 25;
    std::string smtpUser_;
    std::string smtpPassword_;
    std::uint8_t terminateAction_ = taRestart;
    bool showTerminateButton_ = true;
    std::int32_t maxLogEntries_ = 32;
    std::int32_t terminateButtonErrorCount_ = 3;
    std::string emailAddresses_;
    std::string emailSubject_;
    std::uint8_t sendMode_ = smNone;
    std::uint32_t reportFields_ = 0xFFFFFFFFu;
    std::string outputPath_;
    std::string emailMessage_;
    bool catchExceptions_ = true;

    TFaultStringList filterNames_;
    TFaultStringList filterMessages_;
    std::array<std::string, kCustomTextCount> customTexts_;
};

// The options of a module that can run the reporter: switching catching or freeze detection on
// the current options starts or stops the freeze watchdog, which runs exactly when both are on.
class TFaultModuleOptionsEx : public TFaultModuleOptions {
public:
    using TFaultModuleOptions::TFaultModuleOptions;

    void SetCatchExceptions(bool v) override;
    void SetFreezeDetection(bool v) override;

    // Installed by the reporter when it activates; called with true to run the watchdog and with
    // false to stop it. nullptr removes it. Called on the thread that calls the setter.
    using WatchdogSwitch = void (*)(bool run);
    static void SetWatchdogSwitch(WatchdogSwitch fn);

    // Installed by the reporter to publish the current options when they change (see Changed).
    using ChangedHook = void (*)(const TFaultModuleOptionsEx& options);
    static void SetChangedHook(ChangedHook fn);

protected:
    void Changed() override;

private:
    void SwitchWatchdog();
};

// Whether filter name `filterName` names exception class `className`: both trimmed of blanks,
// compared without regard to ASCII case, either with the whole qualified name or with the name
// after its last "::" (template arguments do not count), so "EConvertError" and
// "tv::EConvertError" both name tv::EConvertError. An empty name names nothing.
bool ExceptionFilterMatches(std::string_view filterName, std::string_view className);

// The address of the module (executable or library) that holds the reporter's code.
std::uintptr_t ReporterModuleHandle();

// The reporter's options for the running module. The reporter sets them when it activates and
// clears them (nullptr) when it shuts down; the object stays owned by the reporter.
void SetCurrentFaultlogOptions(TFaultModuleOptionsEx* options);
// Raises EAssertionFailed "Cannot use 'CurrentFaultlogOptions' function without Faultlog
// activate." (with its source) when the reporter is not active.
TFaultModuleOptionsEx& CurrentFaultlogOptions();
bool FaultlogActive();

} // namespace tv::crash
