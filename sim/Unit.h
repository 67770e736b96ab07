// One simulated unit: its state (which program runs, the line settings it listens at,
// restarts in progress) and the answers of its software and boot loader. Time is passed
// in as milliseconds so the behaviour is the same under any clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BusFile.h"
#include "Faults.h"
#include "FileCommands.h"
#include "Flash.h"
#include "Framing.h"
#include "IspCommand.h"
#include "LineSettings.h"
#include "Programmer.h"
#include "StringsEeprom.h"
#include "UpdateFiles.h"

namespace sim {

// Packet addresses with a fixed meaning.
constexpr uint8_t kBootAddress = 1;        // the boot loader's and flash programmer's address
constexpr uint8_t kDefaultAddress = 0xF0;  // the unit on the port answers here too

class Unit {
 public:
  // `direct`: the unit on the port (it answers at the default address and relays for
  // its remote units); otherwise a remote unit on its bus.
  Unit(const UnitConfig& config, bool direct, uint64_t nowMs, uint32_t seed = 1);

  const UnitConfig& Config() const { return config_; }
  // The unit is mended: its written software takes and its programmer writes the records it
  // is sent (software_takes and update_result back to their defaults).
  void Repair() {
    config_.softwareTakes = true;
    config_.updateResult = -1;
  }
  bool Direct() const { return direct_; }
  // The unit ID it answers at now (a unit with `id_after_restart` takes that one at its
  // first restart).
  uint8_t Id() const { return id_; }

  // Completes flash work and a restart whose time has come.
  void Advance(uint64_t nowMs);
  // The power goes off and on at this time (the operator, a power cut): flash work under
  // way stops where it is, and the unit starts again as after a restart of the bus.
  void PowerCycle(uint64_t nowMs) { PowerUp(nowMs, config_.restartMs); }

  bool Online() const { return online_; }
  UnitMode Mode() const { return mode_; }
  // The line settings the unit's receiver runs at.
  LineSettings Listening() const { return listening_; }
  // Number of restarts begun so far.
  uint32_t Restarts() const { return restarts_; }

  // Whether the program running now takes a packet sent to this address.
  bool AnswersAt(uint8_t address) const;

  // The length of a request to this unit from its first bytes (see FrameFinder).
  LengthHint RequestLength(const uint8_t* bytes, size_t available) const;

  // Acts on a request packet addressed to this unit; the reply packet (address byte to
  // last data byte, no CRC) or nothing when the unit does not answer.
  std::optional<std::vector<uint8_t>> Handle(const std::vector<uint8_t>& packet, uint64_t nowMs);

  // A blank chip: what it sends back for bytes it heard at its settings. After the
  // handshake, the line kIspBootLoaderCommand (the stand-in boot tool's) programs the boot
  // loader: the chip restarts into it.
  std::optional<std::vector<uint8_t>> HandleIsp(const std::vector<uint8_t>& bytes,
                                                uint64_t nowMs);

  // The remote units on this unit's bus, for ListRemoteUnits (not owned).
  void SetRemotes(std::vector<const Unit*> remotes) { remotes_ = std::move(remotes); }
  // As SetRemotes, and a ResetSystem this unit takes restarts them too (the unit on the
  // port restarts the whole bus).
  void RelayFor(std::vector<Unit*> remotes) {
    relayed_ = remotes;
    remotes_.assign(remotes.begin(), remotes.end());
  }
  // A restart of the whole bus reaches this unit: off the line for `restart_ms`, update
  // files applied, then its software (or its boot loader when it has none that runs).
  void SystemRestart(uint64_t nowMs) { PowerUp(nowMs, config_.restartMs); }
  // Whether flash work (a record copy, an update file) is still under way.
  bool FlashBusy() const {
    return !work_.empty() || recordWrite_.has_value() || blockWrite_.has_value();
  }

  // A test jig: the unit on its own port that its proxy service relays to (not owned). That
  // unit answers in its boot loader and programmer too, at address 1.
  void ProxyFor(Unit* proxied);
  // A request the jig's proxy relays: the proxy header ([jig] 'G' '>' port length) and the
  // packet for the unit behind it. The reply with its proxy header ([jig] 'G' '?' port
  // length, then the unit's reply packet), or nothing when the service is closed, the port
  // is not the unit's, the jig's port runs at another rate than the unit listens at, or the
  // unit does not answer. `answered` names the unit that took the packet.
  std::optional<std::vector<uint8_t>> Relay(const std::vector<uint8_t>& header,
                                            const std::vector<uint8_t>& packet, uint64_t nowMs,
                                            Unit*& answered);
  // Whether the jig's proxy service is open, and the rate its port runs at.
  bool ProxyOpen() const { return proxyOpen_; }
  uint32_t ProxyRate() const { return proxyRate_; }

  FaultSet& Faults() { return faults_; }
  // The unit's files and the commands of its software that work on them.
  FileCommands& Files() { return files_; }
  const FileCommands& Files() const { return files_; }
  // The EEPROM with the strings file; it keeps its bytes across restarts.
  const StringsEeprom& Eeprom() const { return eeprom_; }

  // The MCU flash; it keeps its bytes across restarts.
  const Flash& McuFlash() const { return flash_; }
  Flash& McuFlash() { return flash_; }
  // What the boot loader holds in RAM (lost at every restart).
  const RamImage& Ram() const { return ram_; }
  // The boot loader flags as the boot loader reports them now: the bus file's, with "no
  // software" and "flash check failed" set or cleared once programming here decided.
  uint8_t BootFlags() const;
  // Whether the boot loader starts the software.
  bool HasSoftware() const;
  // A software write completed and took: the unit reports the given software.
  bool SoftwareTook() const;
  // The software as the unit reports it: the bus file's, or the software it was given once
  // a software write completed here (directly or from an update file).
  int16_t SoftwareVersion() const;
  uint8_t SoftwareRelease() const;
  uint8_t SoftwareVariant() const;
  // The serial number the unit reports: the bus file's (from its first restart on
  // `serial_after_restart` when given), or that of the manufacturing record last written
  // into it (Update manufacturing fields, update file 1:257).
  uint32_t SerialNumber() const { return serial_; }
  // The checksum and check word the unit reports for the software in its flash.
  uint32_t Checksum() const;
  uint16_t CheckWord() const;
  // The boot loader release it reports: the bus file's, or `given_boot_release` once a boot
  // loader was written here (directly or from an update file).
  uint8_t BootLoaderRelease() const { return bootRelease_; }
  // The program the unit runs now, or, while it restarts, the one it comes back in (as
  // things stand in its flash now, for a start still under way).
  UnitMode ModeAfterRestart() const;
  // Every update file the unit has applied or refused at its starts, in the order taken.
  const std::vector<UpdateFileOutcome>& UpdateFileOutcomes() const { return updateFiles_; }
  // Lines for the request log about what the unit did on its own (update files at a
  // start) since the last call.
  std::vector<std::string> TakeNotes();
  // Milliseconds the reply to the request just handled waits for flash work (slow flash).
  uint32_t TakeReplyDelayMs();
  // A second copy of the reply just given (a duplicated acknowledgement), sent after it.
  std::optional<std::vector<uint8_t>> TakeExtraReply();
  // Whether the unit lets the program send (its CTS output) at this time.
  bool Cts(uint64_t nowMs) const { return nowMs >= ctsOffUntilMs_; }

  // Starts a restart: off the line until `delayMs` from now, then `into` (with
  // `decideAtStart`: what StartMode gives then).
  void Restart(uint64_t nowMs, uint32_t delayMs, UnitMode into, LineSettings listenAfter,
               bool decideAtStart = false);

  // Milliseconds the boot loader takes per KiB of an update file it applies at a start.
  static constexpr uint32_t kUpdateFileMsPerKiB = 2;
  // The flash's own time for a manufacturing record rewrite: the sector erase, then the
  // programming of each copy.
  static constexpr uint32_t kRecordEraseMs = 20;
  static constexpr uint32_t kRecordCopyMs = 5;

  // Handlers of the command table (Unit.cpp).
  using Reply = std::vector<uint8_t>;
  std::optional<Reply> ReadUnitInfo(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> GotoBootLoader(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> ReadBootLoaderVersion(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> ReadBootLoaderRelease(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> ReadAdvancedInfo(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> ReadExtendedInfo(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> ReadInformationText(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> ListRemoteUnits(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> ResetSystem(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> GetModbusAddress(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> IsVComPort(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> GetBufferSize(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> SetProgrammerBaudRate(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> SetUnitBaudRate(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> Reset(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> IsUnitReady(const std::vector<uint8_t>& request, uint64_t nowMs);
  // A test jig's proxy service.
  std::optional<Reply> OpenFirmcasterProxy(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> SearchFirmcasterProxy(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> SetProxyBaudRate(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> CloseFirmcasterProxy(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> GetStringFileAttributes(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> WriteStringsBlock(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> VerifyStringsBlock(const std::vector<uint8_t>& request, uint64_t nowMs);
  // Boot loader (BootLoader.cpp).
  std::optional<Reply> WriteRam(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> Examine(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> TransferToRamProgram(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> WriteChunk(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> CommitRam(const std::vector<uint8_t>& request, uint64_t nowMs);
  // Flash programmer (Programmer.cpp).
  std::optional<Reply> GetProgrammerVersion(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> ResetProgrammer(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> ConfigureProgrammer(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> EraseRange(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> EraseFms(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> WriteMcu(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> WriteMcuWindow(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> CommitMcu(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> WriteBackupBlock(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> ReadBackupBlock(const std::vector<uint8_t>& request, uint64_t nowMs);
  std::optional<Reply> UpdateManufacturingFields(const std::vector<uint8_t>& request,
                                                 uint64_t nowMs);
  std::optional<Reply> PreserveManufacturingFields(const std::vector<uint8_t>& request,
                                                   uint64_t nowMs);
  std::optional<Reply> CheckManufacturingFields(const std::vector<uint8_t>& request,
                                                uint64_t nowMs);

 private:
  // The line settings the software listens at after a start.
  LineSettings StartSettings() const;
  // The line settings of the boot loader and the flash programmer after a start.
  LineSettings BootSettings() const;
  // A start of the unit (Reset, ResetSystem, power back after a cut): flash work under way
  // stops; its boot loader applies the update files in its file system, one after the
  // other and each taking its time, off the line meanwhile, then `delayMs` later starts
  // the software, or stays when no software runs. A unit whose boot loader is not whole
  // starts nothing (StartMode).
  void PowerUp(uint64_t nowMs, uint32_t delayMs);
  // What a start comes back in: the software, the boot loader, nothing at all (the boot
  // loader is not whole), or the chip's serial programming mode (an LPC part whose first
  // sector is blank).
  UnitMode StartMode() const;
  LineSettings SettingsFor(UnitMode mode) const;
  // The boot loader's work on the update files (UpdateFiles.h), scheduled from `atMs`; the
  // time it takes. Each file is removed once it has been applied (or refused); a file
  // under way when the power goes stays, and is applied again at the next start.
  uint64_t ScheduleUpdateFiles(uint64_t atMs);
  bool ApplyImageFile(const std::vector<uint8_t>& file, bool software, std::string& note,
                      std::vector<ImageRecord>& records);
  bool ApplyManufacturingFile(const std::vector<uint8_t>& file, std::string& note);
  bool ApplyResourceFile(const std::vector<uint8_t>& file, std::string& note);
  bool CheckProgrammerFile(const std::vector<uint8_t>& file, std::string& note);
  bool Accepts(uint32_t baud) const;
  // Collects blank-chip input; true (and the input dropped) once it holds the line.
  bool IspHeard(const std::vector<uint8_t>& bytes, const std::string& line);
  // The flash programmer starts (or restarts) in RAM, listening at `settings`.
  void StartProgrammer(LineSettings settings);
  // Programs one MCU block of the programmer: faults, slow flash, the flash itself. The
  // status byte for the acknowledgement; `acknowledge` false when a fault swallows it.
  uint8_t ProgramBlock(int command, uint32_t address, const uint8_t* data, size_t count,
                       uint64_t nowMs, bool& acknowledge);
  // As ProgramBlock for a stop-and-wait block or a commit, except that the last block sent
  // again (same address, same bytes) is acknowledged without being written twice.
  uint8_t ProgramOnce(int command, uint32_t address, const std::vector<uint8_t>& data,
                      uint64_t nowMs, bool& acknowledge);
  // The programmer has finished: seal the software when it was written to its end.
  void FinishProgramming();
  // Adds flash work time (slow-flash fault) to the reply delay.
  void AddFlashWork(size_t bytes);
  // The slow-flash fault's time for so many bytes of flash work (0 without the fault).
  uint32_t SlowFlashMs(size_t bytes) const;
  // Rewrites the manufacturing record copies from `atMs` on, one step after the other
  // (erase, main copy, secondary copy); the time it takes. False without flash.
  bool WriteRecordCopies(const std::vector<uint8_t>& main, const std::vector<uint8_t>& secondary,
                         uint64_t atMs, uint64_t& tookMs);
  // A record rewrite under way: when each copy is done, what the main copy will hold, and
  // the serial number the unit had before. The power going before they are done leaves the
  // sector as far as it got.
  struct RecordWrite {
    uint64_t mainDoneMs;
    uint64_t secondaryDoneMs;
    std::vector<uint8_t> main;
    uint32_t serialBefore;
  };
  std::optional<RecordWrite> recordWrite_;
  void CutRecordWrite(uint64_t nowMs);
  // An MCU block whose programming takes time (slow flash): the power going before it is
  // done leaves its bytes erased.
  struct BlockWrite {
    uint64_t doneMs;
    uint32_t address;
    size_t count;
  };
  std::optional<BlockWrite> blockWrite_;
  void CutBlockWrite(uint64_t nowMs);
  // Flash work due at a time: done by Advance, dropped when the power goes.
  void Schedule(uint64_t atMs, std::function<void()> work);
  void RunDueWork(uint64_t nowMs);
  size_t ProgrammerBufferSize() const;

  UnitConfig config_;
  bool direct_;
  uint8_t id_;
  uint32_t serial_;  // the serial number it reports
  UnitMode mode_;
  bool online_ = true;
  LineSettings listening_;
  uint64_t softwareStartMs_ = 0;
  uint32_t restarts_ = 0;
  // Restart in progress.
  uint64_t backAtMs_ = 0;
  UnitMode backInto_ = UnitMode::kSoftware;
  LineSettings backListening_;
  bool decideAtStart_ = false;  // a start: what it comes back in is decided when it is done
  struct Work {
    uint64_t atMs;
    std::function<void()> work;
  };
  std::deque<Work> work_;  // in time order
  // Blank chip handshake.
  bool ispWaitingForSync_ = false;
  bool ispSynchronized_ = false;
  std::vector<uint8_t> ispInput_;

  std::vector<const Unit*> remotes_;
  std::vector<Unit*> relayed_;  // restarted by a ResetSystem of this unit
  // A test jig's proxy: the unit behind it, whether the service is open, its port's rate.
  Unit* proxied_ = nullptr;
  bool behindProxy_ = false;  // this unit is reached through a jig's proxy
  bool proxyOpen_ = false;
  uint32_t proxyRate_ = 0;
  FaultSet faults_;
  FileCommands files_;
  StringsEeprom eeprom_;

  // Boot loader download, flash programmer, MCU flash.
  Flash flash_;
  RamImage ram_;
  ChunkBuffer bootChunks_;
  ProgrammerRun run_;
  bool softwareGiven_ = false;  // a software write completed here
  uint8_t bootRelease_;
  bool bootLoaderRenewed_ = false;  // a direct write renewed the boot loader: new at restart
  std::vector<UpdateFileOutcome> updateFiles_;
  std::vector<std::string> notes_;
  uint32_t replyDelayMs_ = 0;
  std::optional<Reply> extraReply_;
  uint64_t ctsOffUntilMs_ = 0;
};

}  // namespace sim
