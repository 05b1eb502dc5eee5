#pragma once
// Enumerations, sets and handler types of the serial port component. Ordinals are the position in
// the declaration and must not change: forms and INI files store them.

#include <cstdint>
#include <functional>
#include <initializer_list>

class QObject;

namespace tv::serial {

enum TBaudRate : std::uint8_t {
    brCustom, br110, br300, br600, br1200, br2400, br4800, br9600, br14400, br19200, br38400,
    br56000, br57600, br115200, br128000, br256000
};
enum TStopBits : std::uint8_t { sbOneStopBit, sbOne5StopBits, sbTwoStopBits };
enum TDataBits : std::uint8_t { dbFive, dbSix, dbSeven, dbEight };
enum TParityBits : std::uint8_t { prNone, prOdd, prEven, prMark, prSpace };
enum TDTRFlowControl : std::uint8_t { dtrDisable, dtrEnable, dtrHandshake };
enum TRTSFlowControl : std::uint8_t { rtsDisable, rtsEnable, rtsHandshake, rtsToggle };
enum TFlowControl : std::uint8_t { fcHardware, fcSoftware, fcNone, fcCustom };
enum TSerialEvent : std::uint8_t {
    evRxChar, evTxEmpty, evRxFlag, evRing, evBreak, evCTS, evDSR, evError, evRLSD, evRx80Full
};
enum TSerialError : std::uint8_t { ceFrame, ceRxParity, ceOverrun, ceBreak, ceIO, ceMode, ceRxOver, ceTxFull };
enum TSyncMethod : std::uint8_t { smThreadSync, smWindowSync, smNone };

// A small set of enumeration members: bit n stands for ordinal n.
template <typename E, typename Bits>
class EnumSet {
public:
    constexpr EnumSet() = default;
    constexpr EnumSet(std::initializer_list<E> members) {
        for (E m : members) bits_ = static_cast<Bits>(bits_ | Bit(m));
    }
    static constexpr EnumSet FromBits(Bits bits) { EnumSet s; s.bits_ = bits; return s; }
    constexpr Bits ToBits() const { return bits_; }
    constexpr bool Contains(E m) const { return (bits_ & Bit(m)) != 0; }
    constexpr bool Empty() const { return bits_ == 0; }
    constexpr void Include(E m) { bits_ = static_cast<Bits>(bits_ | Bit(m)); }
    constexpr void Exclude(E m) { bits_ = static_cast<Bits>(bits_ & ~Bit(m)); }
    friend constexpr bool operator==(EnumSet a, EnumSet b) { return a.bits_ == b.bits_; }

private:
    static constexpr Bits Bit(E m) { return static_cast<Bits>(1u << static_cast<unsigned>(m)); }
    Bits bits_ = 0;
};

using TSerialEvents = EnumSet<TSerialEvent, std::uint16_t>; // ten members
using TSerialErrors = EnumSet<TSerialError, std::uint8_t>;  // eight members

inline constexpr TSerialEvents kAllSerialEvents{evRxChar, evTxEmpty, evRxFlag, evRing, evBreak,
                                                 evCTS,    evDSR,     evError,  evRLSD, evRx80Full};

// Handlers are bound calls (an object and its member function, or any callable); an empty one means
// "no handler". Sender is the port that raises the event.
using TObject = QObject;
using TNotifyEvent = std::function<void(TObject* Sender)>;
using TRxCharEvent = std::function<void(TObject* Sender, std::int32_t Count)>;
using TSerialErrorEvent = std::function<void(TObject* Sender, TSerialErrors Errors)>;
using TSerialSignalEvent = std::function<void(TObject* Sender, bool OnOff)>;

// Binds a member function of obj as a handler: port->OnRxChar = Bind(this, &TForm1::Comm1RxChar).
template <typename C, typename... Args>
std::function<void(TObject*, Args...)> Bind(C* obj, void (C::*method)(TObject*, Args...)) {
    return [obj, method](TObject* sender, Args... args) { (obj->*method)(sender, args...); };
}

} // namespace tv::serial
