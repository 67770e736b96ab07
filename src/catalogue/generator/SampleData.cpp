#include "catalogue/generator/SampleData.h"

#include <cstring>
#include <stdexcept>

#include "catalogue/ImageContainer.h"
#include "wire/Crc16.h"
#include "record/McuFamily.h"
#include "record/UnitRecord.h"

using namespace firmcaster;

namespace {

using Bytes = std::vector<uint8_t>;

// --- Deterministic randomness ----------------------------------------------------------

// splitmix64, seeded from the entry key, so every entry has its own stable stream.
class Rng {
 public:
  explicit Rng(const std::string& key) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    // Reading the key as unsigned bytes keeps characters above 127 from being sign-extended, so
    // the seed does not depend on whether char is signed on the platform.
    for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
    state_ = h;
  }
  // Advances the state by a fixed step and returns bits 16 to 47 of the mixed result. Adding,
  // removing or reordering a call in a builder changes everything that builder draws afterwards.
  uint32_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
  }
  // The result is from 0 to n - 1. With n = 0 it is 0 and no number is drawn, so the stream does
  // not move on.
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : Next() % n; }
  uint8_t Byte() { return static_cast<uint8_t>(Next()); }

 private:
  uint64_t state_;
};

// Writes the low bytes of the value, highest first, and drops what does not fit: 0x12345 in two
// bytes becomes 23 45. The count must be from 1 to 4, since a shift by 32 or more is undefined.
void PutBig(Bytes* out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutLittle32(Bytes* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutText(Bytes* out, const std::string& text, bool terminate = true) {
  out->insert(out->end(), text.begin(), text.end());
  if (terminate) out->push_back(0);
}

// Overwrites bytes that already exist and does not check the range. It fills in sizes and offsets
// that become known after the space for them was reserved.
void SetBig(Bytes* out, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    (*out)[at + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

const McuFamily& MapOf(uint8_t mcu) {
  if (!HasMcuFamily(mcu)) throw std::runtime_error("no memory map for MCU " + std::to_string(mcu));
  return McuFamilyOf(mcu);
}

// --- Machine code look-alikes ----------------------------------------------------------

using Isa = McuCore;

Isa IsaOf(uint8_t mcu) { return McuFamilyOf(mcu).core; }

// Instruction-shaped filler: common opcode patterns with random operands and an occasional
// literal pool of addresses inside the MCU's flash or RAM.
void AppendCode(Rng& rng, Isa isa, const McuFamily& map, size_t size, Bytes* out) {
  static constexpr uint16_t kThumb[] = {0x4600, 0x6800, 0x6000, 0x2000, 0x3000, 0x1800,
                                        0x4280, 0xD000, 0xE000, 0x7800, 0x7000, 0x8800};
  static constexpr uint32_t kArm[] = {0xE1A00000, 0xE5900000, 0xE5800000, 0xE2800000,
                                      0xE3500000, 0x0A000000, 0xEB000000, 0xE92D4000};
  static constexpr uint16_t kH8s[] = {0x0D00, 0x6800, 0x6900, 0x7900, 0x1900, 0x4600, 0x5E00};
  const size_t end = out->size() + size;
  while (out->size() + 4 <= end) {
    const uint32_t pick = rng.Next();
    if (pick % 29 == 0) {  // literal pool word
      const bool ram = (pick & 0x100) != 0;
      const uint32_t base = ram ? map.ramBase : map.flashBase;
      const uint32_t span = ram ? map.ramSize : map.flashSize;
      const uint32_t word = (base + rng.Below(span)) & ~3u;
      if (isa == Isa::kH8s) {
        PutBig(out, word, 4);
      } else {
        PutLittle32(out, word);
      }
      continue;
    }
    switch (isa) {
      case Isa::kThumb: {
        if (pick % 11 == 0) {  // 32-bit BL
          PutLittle32(out, 0xF800F000u | (rng.Next() & 0x07FF07FFu));
        } else {
          const uint16_t half = kThumb[pick % std::size(kThumb)] | (rng.Next() & 0x00FF);
          out->push_back(static_cast<uint8_t>(half));
          out->push_back(static_cast<uint8_t>(half >> 8));
          const uint16_t second = kThumb[rng.Below(std::size(kThumb))] | (rng.Next() & 0x00FF);
          out->push_back(static_cast<uint8_t>(second));
          out->push_back(static_cast<uint8_t>(second >> 8));
        }
        break;
      }
      case Isa::kArm:
        PutLittle32(out, kArm[pick % std::size(kArm)] | (rng.Next() & 0x000FFFFF));
        break;
      case Isa::kH8s: {
        const uint16_t word = kH8s[pick % std::size(kH8s)] | (rng.Next() & 0x00FF);
        PutBig(out, word, 2);
        PutBig(out, rng.Next() & 0xFFFF, 2);
        break;
      }
    }
  }
  while (out->size() < end) out->push_back(0x00);
}

// The reset vectors a program of this MCU starts with.
void AppendVectors(Isa isa, const McuFamily& map, uint32_t base, Bytes* out) {
  switch (isa) {
    case Isa::kThumb:
      PutLittle32(out, map.ramBase + map.ramSize);  // initial stack pointer
      for (int i = 1; i < 16; ++i) PutLittle32(out, (base + 0x400 + 0x10 * i) | 1);
      break;
    case Isa::kArm:
      for (int i = 0; i < 8; ++i) PutLittle32(out, 0xE59FF018);  // LDR PC, [PC, #0x18]
      for (int i = 0; i < 8; ++i) PutLittle32(out, base + 0x400 + 0x20 * i);
      break;
    case Isa::kH8s:
      for (int i = 0; i < 32; ++i) PutBig(out, base + 0x400 + 0x10 * i, 4);
      break;
  }
}

std::string Banner(const std::string& key, const char* what) {
  return std::string("Tolvenor ") + what + " " + key +
         " 6.11r04 - SAMPLE DATA made by catalogue-gen, not product firmware";
}

// Message texts that a program of this kind would carry.
void AppendMessages(Rng& rng, const std::string& banner, size_t size, Bytes* out) {
  static const char* const kMessages[] = {
      "Flash write error at %08X",
      "Erase failed",
      "Verify error",
      "Checksum %08X CRC %04X",
      "Buffer overflow",
      "Unknown command %02X",
      "Boot loader release %d",
      "RAM test failed",
      "Watchdog reset",
      "Calibration table invalid",
      "ADC reference low",
      "Load cell excitation fault",
      "Zero out of range",
      "Tare not allowed",
      "Overload",
      "Underload",
      "Motion detected",
      "Fieldbus module not fitted",
      "Manufacturing fields valid",
      "Backup fields restored",
      "File system full",
  };
  // The banner is written without a check, so the size must leave room for it and its terminating
  // zero. After that the total is exact: it does not exceed the size, and the rest is filled with
  // zeros.
  const size_t end = out->size() + size;
  PutText(out, banner);
  while (out->size() < end) {
    const std::string text = kMessages[rng.Below(std::size(kMessages))];
    // Stops at the first message that does not fit with its terminator instead of cutting it or
    // looking for a shorter one.
    if (out->size() + text.size() + 1 > end) break;
    PutText(out, text);
  }
  while (out->size() < end) out->push_back(0);
}

// --- Image containers --------------------------------------------------------------------

struct Piece {
  uint32_t address;
  // Points into the caller's buffer and owns nothing. The buffer must not grow or go away between
  // AddRecords and Container, since either would leave the pointer dangling.
  const uint8_t* data;
  size_t size;
};

// Cuts [address, address + size) into records of at most maxRecord bytes; records of the
// large size start on multiples of it so that they follow the flash layout.
void AddRecords(uint32_t address, const uint8_t* data, size_t size, size_t maxRecord,
                std::vector<Piece>* pieces) {
  while (size > 0) {
    // The first record reaches just to the next multiple of maxRecord. With 8192-byte records,
    // data at 0x1F00 starts with a record of 0x100 bytes and continues at 0x2000 with full ones. A
    // size of zero adds no record. maxRecord must not be zero and has to fit the container's
    // 16-bit length field.
    size_t take = maxRecord - (address % maxRecord);
    if (take > size) take = size;
    pieces->push_back({address, data, take});
    address += static_cast<uint32_t>(take);
    data += take;
    size -= take;
  }
}

// Writes the start address, the total of the data bytes, the records and an end marker. Record
// headers do not count in the total: two records of 100 bytes give a total of 200 in a container
// of 8 + 2 * 106 + 4 = 224 bytes. All fields are big-endian, whatever the MCU.
Bytes Container(uint32_t startAddress, const std::vector<Piece>& pieces) {
  Bytes out;
  uint32_t total = 0;
  for (const Piece& piece : pieces) total += static_cast<uint32_t>(piece.size);
  PutBig(&out, startAddress, 4);
  PutBig(&out, total, 4);
  for (const Piece& piece : pieces) {
    PutBig(&out, piece.address, 4);
    PutBig(&out, static_cast<uint32_t>(piece.size), 2);
    out.insert(out.end(), piece.data, piece.data + piece.size);
  }
  // The marker stands where the next record's address would be, so no record may start at that
  // address.
  PutBig(&out, kContainerEndMarker, 4);
  return out;
}

// A flash programmer: RAM code loaded just above the boot loader's own RAM use and started
// at its first byte.
Bytes Programmer(const std::string& key, uint8_t mcu, size_t size, size_t maxRecord,
                 const char* what) {
  Rng rng(key);
  const McuFamily& map = MapOf(mcu);
  const uint32_t load = IsaOf(mcu) == Isa::kH8s ? map.ramBase + 0x80 : map.ramBase + 0x400;
  if (load + size > map.ramBase + map.ramSize) throw std::runtime_error(key + " exceeds RAM");
  Bytes code;
  AppendCode(rng, IsaOf(mcu), map, size - size / 8, &code);
  AppendMessages(rng, Banner(key, what), size / 8, &code);
  std::vector<Piece> pieces;
  AddRecords(load, code.data(), code.size(), maxRecord, &pieces);
  return Container(load, pieces);
}

// A boot loader: the first 15 KiB of the flash bank without the backup area, which the
// image leaves out so that the backup fields written back during the update survive.
Bytes BootLoader(const std::string& key, uint8_t mcu) {
  Rng rng(key);
  const McuFamily& map = MapOf(mcu);
  BackupArea backup;
  if (!FindBackupArea(mcu, &backup)) throw std::runtime_error(key + ": MCU without backup area");
  constexpr size_t kSize = 0x3C00;
  Bytes flash;
  AppendVectors(IsaOf(mcu), map, map.flashBase, &flash);
  AppendCode(rng, IsaOf(mcu), map, kSize - flash.size() - 0x600, &flash);
  AppendMessages(rng, Banner(key, "boot loader"), 0x600, &flash);
  const size_t gapStart = backup.first - map.flashBase;
  const size_t gapEnd = gapStart + backup.length;
  std::memset(flash.data() + gapStart, 0xFF, backup.length);
  std::vector<Piece> pieces;
  AddRecords(map.flashBase, flash.data(), gapStart, 8192, &pieces);
  AddRecords(map.flashBase + static_cast<uint32_t>(gapEnd), flash.data() + gapEnd, kSize - gapEnd,
             8192, &pieces);
  return Container(map.flashBase, pieces);
}

// Where the software starts: above the boot loader's 16 KiB.
constexpr uint32_t kSoftwareOffset = 0x4000;

Bytes Software(const std::string& key, uint8_t mcu, size_t size, uint16_t card) {
  Rng rng(key);
  const McuFamily& map = MapOf(mcu);
  const uint32_t base = map.flashBase + kSoftwareOffset;
  if (kSoftwareOffset + size > map.flashSize) throw std::runtime_error(key + " exceeds flash");
  Bytes flash;
  AppendVectors(IsaOf(mcu), map, base, &flash);
  flash.resize(0x200, 0xFF);
  // Image information block, read by the boot loader and shown by the unit.
  PutText(&flash, "TLVNIMG", true);
  PutBig(&flash, 611, 2);
  flash.push_back(4);  // release
  flash.push_back(0);  // build increment
  PutBig(&flash, card, 2);
  PutBig(&flash, static_cast<uint32_t>(size), 4);
  std::string name = key;
  name.resize(48, '\0');
  PutText(&flash, name, false);
  PutText(&flash, "2025-01-15 10:00:00", true);
  flash.resize(0x300, 0xFF);
  const size_t tables = size / 12;
  const size_t messages = size / 16;
  AppendCode(rng, IsaOf(mcu), map, size - flash.size() - tables - messages, &flash);
  // Constant tables: a sine table and calibration coefficients.
  for (size_t i = 0; i < tables / 4; ++i) {
    const uint32_t value = (i % 7 == 0) ? 0x3F800000u : (rng.Next() & 0x3FFFFFFF);
    if (IsaOf(mcu) == Isa::kH8s) {
      PutBig(&flash, value, 4);
    } else {
      PutLittle32(&flash, value);
    }
  }
  AppendMessages(rng, Banner(key, "software"), size - flash.size(), &flash);
  std::vector<Piece> pieces;
  AddRecords(base, flash.data(), flash.size(), 8192, &pieces);
  return Container(base, pieces);
}

// --- Language texts ----------------------------------------------------------------------

struct Language {
  uint16_t fileNumber;
  const char* const* words;
  size_t count;
};

// Each of the seven lists has 40 words, and the same position means the same thing in every
// language. SetStrings picks words by position from a shared random stream, so a word added to one
// list must be added at the same place in all of them; otherwise the languages of a set no longer
// match.
constexpr const char* kEnglish[] = {
    "Gross",     "Net",       "Tare",      "Zero",      "Print",  "Total",    "Count",
    "Unit",      "Weight",    "Setpoint",  "Calibrate", "Span",   "Filter",   "Motion",
    "Overload",  "Underload", "Accept",    "Cancel",    "Menu",   "Settings", "Language",
    "Display",   "Date",      "Time",      "Password",  "Output", "Input",    "Serial",
    "Fieldbus",  "Address",   "Baud rate", "Status",    "Error",  "Batch",    "Fill",
    "Discharge", "Peak",      "Hold",      "Alarm",     "Limit"};
constexpr const char* kGerman[] = {
    "Brutto",    "Netto",     "Tara",       "Null",        "Drucken", "Summe",         "Zählen",
    "Einheit",   "Gewicht",   "Sollwert",   "Kalibrieren", "Spanne",  "Filter",        "Bewegung",
    "Überlast",  "Unterlast", "Übernehmen", "Abbrechen",   "Menü",    "Einstellungen", "Sprache",
    "Anzeige",   "Datum",     "Zeit",       "Passwort",    "Ausgang", "Eingang",       "Seriell",
    "Feldbus",   "Adresse",   "Baudrate",   "Status",      "Fehler",  "Charge",        "Füllen",
    "Entleeren", "Spitze",    "Halten",     "Alarm",       "Grenze"};
constexpr const char* kFrench[] = {
    "Brut",         "Net",       "Tare",      "Zéro",        "Imprimer",       "Total",
    "Comptage",     "Unité",     "Poids",     "Consigne",    "Étalonner",      "Portée",
    "Filtre",       "Mouvement", "Surcharge", "Sous-charge", "Valider",        "Annuler",
    "Menu",         "Réglages",  "Langue",    "Affichage",   "Date",           "Heure",
    "Mot de passe", "Sortie",    "Entrée",    "Série",       "Bus de terrain", "Adresse",
    "Débit",        "État",      "Erreur",    "Lot",         "Remplir",        "Vidanger",
    "Crête",        "Maintien",  "Alarme",    "Limite"};
constexpr const char* kSpanish[] = {
    "Bruto",        "Neto",      "Tara",      "Cero",       "Imprimir", "Total",   "Contar",
    "Unidad",       "Peso",      "Consigna",  "Calibrar",   "Rango",    "Filtro",  "Movimiento",
    "Sobrecarga",   "Subcarga",  "Aceptar",   "Cancelar",   "Menú",     "Ajustes", "Idioma",
    "Pantalla",     "Fecha",     "Hora",      "Contraseña", "Salida",   "Entrada", "Serie",
    "Bus de campo", "Dirección", "Velocidad", "Estado",     "Error",    "Lote",    "Llenar",
    "Descargar",    "Pico",      "Retener",   "Alarma",     "Límite"};
constexpr const char* kItalian[] = {
    "Lordo",        "Netto",       "Tara",     "Zero",     "Stampa", "Totale",       "Conteggio",
    "Unità",        "Peso",        "Setpoint", "Calibra",  "Campo",  "Filtro",       "Movimento",
    "Sovraccarico", "Sottocarico", "Conferma", "Annulla",  "Menu",   "Impostazioni", "Lingua",
    "Display",      "Data",        "Ora",      "Password", "Uscita", "Ingresso",     "Seriale",
    "Bus di campo", "Indirizzo",   "Velocità", "Stato",    "Errore", "Lotto",        "Riempi",
    "Scarica",      "Picco",       "Blocca",   "Allarme",  "Limite"};
constexpr const char* kDutch[] = {
    "Bruto",          "Netto",      "Tarra",      "Nul",      "Afdrukken",
    "Totaal",         "Tellen",     "Eenheid",    "Gewicht",  "Setpunt",
    "Kalibreren",     "Bereik",     "Filter",     "Beweging", "Overbelasting",
    "Onderbelasting", "Accepteren", "Annuleren",  "Menu",     "Instellingen",
    "Taal",           "Scherm",     "Datum",      "Tijd",     "Wachtwoord",
    "Uitgang",        "Ingang",     "Serieel",    "Veldbus",  "Adres",
    "Baudrate",       "Status",     "Fout",       "Partij",   "Vullen",
    "Lossen",         "Piek",       "Vasthouden", "Alarm",    "Grens"};
constexpr const char* kPortuguese[] = {"Bruto",
                                       "Líquido",
                                       "Tara",
                                       "Zero",
                                       "Imprimir",
                                       "Total",
                                       "Contagem",
                                       "Unidade",
                                       "Peso",
                                       "Ponto de ajuste",
                                       "Calibrar",
                                       "Faixa",
                                       "Filtro",
                                       "Movimento",
                                       "Sobrecarga",
                                       "Subcarga",
                                       "Aceitar",
                                       "Cancelar",
                                       "Menu",
                                       "Configurações",
                                       "Idioma",
                                       "Visor",
                                       "Data",
                                       "Hora",
                                       "Senha",
                                       "Saída",
                                       "Entrada",
                                       "Serial",
                                       "Barramento de campo",
                                       "Endereço",
                                       "Taxa",
                                       "Estado",
                                       "Erro",
                                       "Lote",
                                       "Encher",
                                       "Descarregar",
                                       "Pico",
                                       "Reter",
                                       "Alarme",
                                       "Limite"};

// The order here is the order of the blocks in the EEPROM strings file. The file numbers have
// gaps, such as 484, and LanguageOf throws for those.
const Language kLanguages[] = {
    {480, kEnglish, std::size(kEnglish)},       {481, kGerman, std::size(kGerman)},
    {482, kFrench, std::size(kFrench)},         {483, kSpanish, std::size(kSpanish)},
    {485, kItalian, std::size(kItalian)},       {486, kDutch, std::size(kDutch)},
    {490, kPortuguese, std::size(kPortuguese)},
};

const Language& LanguageOf(uint16_t fileNumber) {
  for (const Language& language : kLanguages) {
    if (language.fileNumber == fileNumber) return language;
  }
  throw std::runtime_error("no language for file " + std::to_string(fileNumber));
}

// The strings of a set: the same message list in every language of the set (the seed is
// the set's, not the language's), words taken from the language.
std::vector<std::string> SetStrings(const std::string& set, const Language& language,
                                    size_t count) {
  Rng rng(set);
  std::vector<std::string> strings;
  strings.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // This one number fixes the form of a string: a second word unless it divides by 3, a number
    // from 1 to 16 if it divides by 5, a colon if it divides by 7. A value of 35 gives two words,
    // a number and a colon; 15 gives one word and a number. How many draws follow depends on it
    // and not on the language, which keeps the languages in step.
    const uint32_t shape = rng.Next();
    std::string text = language.words[rng.Below(static_cast<uint32_t>(language.count))];
    if (shape % 3 != 0) {
      text += " ";
      text += language.words[rng.Below(static_cast<uint32_t>(language.count))];
    }
    if (shape % 5 == 0) text += " " + std::to_string(1 + rng.Below(16));
    if (shape % 7 == 0) text += ":";
    strings.push_back(text);
  }
  return strings;
}

// A language file: "TLNG", format 1, file number, string count, total size, the offsets of
// the strings from the file start, and the zero-terminated UTF-8 strings.
Bytes LanguageFile(const std::string& set, uint16_t fileNumber, size_t count) {
  const std::vector<std::string> strings = SetStrings(set, LanguageOf(fileNumber), count);
  Bytes out;
  PutText(&out, "TLNG", false);
  PutBig(&out, 1, 2);
  PutBig(&out, fileNumber, 2);
  PutBig(&out, static_cast<uint32_t>(count), 2);
  PutBig(&out, 0, 2);
  PutBig(&out, 0, 4);  // total size, set below
  // The first string follows the 16-byte header and a 4-byte offset per string, at 1216 for 300
  // strings. Lengths are counted in UTF-8 bytes plus the terminating zero, not in characters.
  uint32_t offset = static_cast<uint32_t>(16 + 4 * count);
  for (const std::string& text : strings) {
    PutBig(&out, offset, 4);
    offset += static_cast<uint32_t>(text.size() + 1);
  }
  for (const std::string& text : strings) PutText(&out, text);
  // The field at offset 12 was written as zero to hold its place; the final size includes the
  // header itself.
  SetBig(&out, 12, static_cast<uint32_t>(out.size()), 4);
  return out;
}

// The EEPROM strings file of the H8S2145 transmitters: a 12-byte header (size, release word,
// magic 0x5354 "ST", CRC-16/MODBUS of the rest, low byte first), then one block per
// language: file number, string count, 16-bit offsets within the block, the strings.
Bytes StringsFile() {
  Bytes body;
  for (const Language& language : kLanguages) {
    const std::vector<std::string> strings = SetStrings("TX3579 strings", language, 240);
    Bytes block;
    PutBig(&block, language.fileNumber, 2);
    PutBig(&block, static_cast<uint32_t>(strings.size()), 2);
    // Offsets count from the start of the block and not of the file, so a block stays valid
    // wherever it lands. For 240 strings the first offset is 4 + 480 = 484. Each has 16 bits, so a
    // block must stay below 64 KiB; more strings or longer words have to respect that.
    uint32_t offset = static_cast<uint32_t>(4 + 2 * strings.size());
    for (const std::string& text : strings) {
      PutBig(&block, offset, 2);
      offset += static_cast<uint32_t>(text.size() + 1);
    }
    for (const std::string& text : strings) PutText(&block, text);
    body.insert(body.end(), block.begin(), block.end());
  }
  Bytes out;
  // The size counts the header too, whereas the checksum below covers just the language blocks.
  // The body must therefore be complete before the header is written.
  PutBig(&out, static_cast<uint32_t>(12 + body.size()), 4);
  PutBig(&out, 611u << 16 | 4u, 4);
  PutBig(&out, 0x5354, 2);
  const uint16_t crc = Crc16(body.data(), body.size());
  out.push_back(static_cast<uint8_t>(crc & 0xFF));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// --- Pictures and fonts ------------------------------------------------------------------

// One picture's pixels: rings and bars, packed per bits per pixel, rows padded to bytes.
void AppendPixels(Rng& rng, int width, int height, int bpp, Bytes* out) {
  // The centre of the rings lies anywhere inside the picture and the ring width is from 4 to 15.
  // Width and height must be positive. Every picture takes three draws here, whatever its size, so
  // a picture's dimensions do not disturb the random choices of those after it.
  const int cx = static_cast<int>(rng.Below(static_cast<uint32_t>(width)));
  const int cy = static_cast<int>(rng.Below(static_cast<uint32_t>(height)));
  const int ring = 4 + static_cast<int>(rng.Below(12));
  const int levels = (1 << bpp) - 1;
  for (int y = 0; y < height; ++y) {
    uint32_t acc = 0;
    int bits = 0;
    for (int x = 0; x < width; ++x) {
      const int dx = x - cx;
      const int dy = y - cy;
      const int d2 = dx * dx + dy * dy;
      // The remainder keeps the value within the pixel's bits, 0 to 255 for 8 bits. Bands are
      // equal steps of the squared distance, so rings grow thinner outwards, and the second term
      // shifts the value every three ring widths to the right.
      int value = ((d2 / (ring * ring)) + (x / (ring * 3))) % (levels + 1);
      // With one bit per pixel the rings alternate between 0 and 1, and horizontal bars invert
      // them in the left eighth of the picture.
      if (bpp == 1) value = ((d2 / (ring * ring)) & 1) ^ ((y / ring) & 1 && x < width / 8);
      // The first pixel ends up in the highest bits. Bits already written are not cleared but move
      // up and drop out of the unsigned accumulator, while the byte cast ignores them.
      acc = acc << bpp | static_cast<uint32_t>(value);
      bits += bpp;
      if (bits >= 8) {
        bits -= 8;
        out->push_back(static_cast<uint8_t>(acc >> bits));
      }
    }
    // Fills the last byte of a row from the left: 20 one-bit pixels take three bytes, the third
    // with four pixels in its high half. The accumulator restarts with each row, so every row
    // begins on a byte.
    if (bits > 0) out->push_back(static_cast<uint8_t>(acc << (8 - bits)));
  }
}

struct Picture {
  int width;
  int height;
};

// An image file: "TIMG", format 1, picture count, bits per pixel, total size, a palette of
// RGB565 entries for 8-bit pictures, a directory of {id, width, height, offset, size}, then
// the pixels.
Bytes ImageFile(const std::string& key, int bpp, const std::vector<Picture>& pictures) {
  Rng rng(key);
  Bytes out;
  PutText(&out, "TIMG", false);
  PutBig(&out, 1, 2);
  PutBig(&out, static_cast<uint32_t>(pictures.size()), 2);
  PutBig(&out, static_cast<uint32_t>(bpp), 2);
  PutBig(&out, 0, 2);
  PutBig(&out, 0, 4);  // total size, set below
  if (bpp == 8) {
    for (int i = 0; i < 256; ++i) {
      const uint32_t r = static_cast<uint32_t>(i) >> 3;
      // Green has 6 bits and wraps around, so it runs through its range three times while red
      // rises and blue falls. Entry 0 is pure blue, 0x001F, and entry 255 is 31, 63, 0, or 0xFFE0.
      const uint32_t g = (static_cast<uint32_t>(i) * 3 / 4) & 0x3F;
      const uint32_t b = (255u - static_cast<uint32_t>(i)) >> 3;
      PutBig(&out, r << 11 | g << 5 | b, 2);
    }
  }
  const size_t directory = out.size();
  // Space for the directory is reserved before any pixels, because each entry needs an offset and
  // a size known after its picture is drawn. It begins at 16, or at 16 + 512 = 528 when there is a
  // palette.
  out.resize(directory + 16 * pictures.size(), 0);
  for (size_t i = 0; i < pictures.size(); ++i) {
    const size_t start = out.size();
    AppendPixels(rng, pictures[i].width, pictures[i].height, bpp, &out);
    const size_t at = directory + 16 * i;
    // Identifiers count from 1 in list order. An entry takes 16 bytes; the two after the height
    // stay zero, which puts the offset and the size on multiples of four.
    SetBig(&out, at, static_cast<uint32_t>(i + 1), 2);
    SetBig(&out, at + 2, static_cast<uint32_t>(pictures[i].width), 2);
    SetBig(&out, at + 4, static_cast<uint32_t>(pictures[i].height), 2);
    SetBig(&out, at + 8, static_cast<uint32_t>(start), 4);
    SetBig(&out, at + 12, static_cast<uint32_t>(out.size() - start), 4);
  }
  SetBig(&out, 12, static_cast<uint32_t>(out.size()), 4);
  return out;
}

Bytes Da1Image(const std::string& key) {
  // A 320 x 240 monochrome display: splash screens, a logo and icons.
  std::vector<Picture> pictures = {{320, 240}, {320, 240}, {320, 240}, {320, 80}};
  // With four large pictures in front, these icons get the identifiers 5 to 44 and the next group
  // 45 to 56, 56 pictures in all. A picture inserted earlier in the list renumbers those after it.
  for (int i = 0; i < 40; ++i) pictures.push_back({32, 32});
  for (int i = 0; i < 12; ++i) pictures.push_back({64, 48});
  return ImageFile(key, 1, pictures);
}

Bytes Da2Image(const std::string& key) {
  // A 480 x 272 colour display with an 8-bit palette.
  std::vector<Picture> pictures = {{480, 272}, {240, 60}};
  for (int i = 0; i < 24; ++i) pictures.push_back({48, 48});
  for (int i = 0; i < 8; ++i) pictures.push_back({96, 64});
  return ImageFile(key, 8, pictures);
}

// A font file: "TFNT", format 1, height, bits per pixel, first and last character, baseline,
// total size, a glyph table of {width, offset}, then each glyph's rows. Characters 32 to
// 255 (Latin-1).
Bytes FontFile(const std::string& key, int height, int bpp) {
  Rng rng(key);
  constexpr int kFirst = 32;
  constexpr int kLast = 255;
  Bytes out;
  PutText(&out, "TFNT", false);
  PutBig(&out, 1, 2);
  out.push_back(static_cast<uint8_t>(height));
  out.push_back(static_cast<uint8_t>(bpp));
  PutBig(&out, kFirst, 2);
  PutBig(&out, kLast, 2);
  PutBig(&out, static_cast<uint32_t>(height * 4 / 5), 2);
  PutBig(&out, 0, 2);
  PutBig(&out, 0, 4);  // total size, set below
  const size_t table = out.size();
  constexpr int kGlyphs = kLast - kFirst + 1;
  // Reserves 224 table entries of 6 bytes right after the 20-byte header, so the first glyph
  // starts at 20 + 1344 = 1364. Entries hold no height, as it is common to the whole font.
  out.resize(table + 6 * kGlyphs, 0);
  for (int c = kFirst; c <= kLast; ++c) {
    // A space is a third of the height wide; other glyphs vary from half the height up to a third
    // more. At height 8 that is 2 for the space and 4 to 6 for the others.
    const int width =
        c == ' ' ? height / 3
                 : height / 2 + static_cast<int>(rng.Below(static_cast<uint32_t>(height / 3 + 1)));
    const size_t start = out.size();
    // Rounds up so that each row begins on a byte: 9 pixels of 2 bits are 18 bits and take 3
    // bytes.
    const int bytesPerRow = (width * bpp + 7) / 8;
    for (int y = 0; y < height; ++y) {
      for (int b = 0; b < bytesPerRow; ++b) {
        // Strokes: a vertical bar, a bowl, a cross-bar, depending on the character.
        const bool bar = ((c + b) % 3 == 0);
        const bool stroke = y == height / 2 || y == height / 5 || (bar && y > height / 6);
        // The space stays blank, strokes are a run of four bits placed by the character code, and
        // the rest is sprinkled with two random bits. A number is drawn just for that last case,
        // so altering the stroke rule also changes the widths of later glyphs.
        out.push_back(c == ' ' ? 0
                      : stroke ? static_cast<uint8_t>(0xF0 >> (c % 4))
                               : rng.Byte() & 0x18);
      }
    }
    const size_t at = table + 6 * static_cast<size_t>(c - kFirst);
    SetBig(&out, at, static_cast<uint32_t>(width), 2);
    SetBig(&out, at + 2, static_cast<uint32_t>(start), 4);
  }
  SetBig(&out, 16, static_cast<uint32_t>(out.size()), 4);
  return out;
}

// --- Entries -----------------------------------------------------------------------------

std::string Slug(const std::string& key) {
  // Each run of other characters becomes one hyphen, with none at the start or the end: "DA1/PA1
  // display software, LPC2478 build" gives "da1-pa1-display-software-lpc2478-build". Keys that
  // differ just in case or punctuation would end up with the same file name.
  std::string slug;
  for (char c : key) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      slug += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

uint16_t NumberAtEnd(const std::string& key) {
  size_t at = key.size();
  while (at > 0 && key[at - 1] >= '0' && key[at - 1] <= '9') --at;
  // A key without digits at its end leaves an empty text, for which std::stoi throws.
  return static_cast<uint16_t>(std::stoi(key.substr(at)));
}

uint16_t FieldbusNumber(const std::string& key) {
  // Skips the nine characters of the prefix and reads the next three, without checking that the
  // prefix is there. A key shorter than the prefix makes substr throw.
  return static_cast<uint16_t>(std::stoi(key.substr(std::strlen("fieldbus "), 3)));
}

// Software sizes in KiB, by key: a few hundred KiB, less on the 128 KiB H8S2145 flash.
size_t SoftwareKiB(const std::string& key) {
  struct Size {
    const char* key;
    size_t kib;
  };
  static constexpr Size kSizes[] = {
      {"DA1/PA1 display software, LPC2478 build", 352},
      {"DA1/PA1 display software, LPC4357 build", 392},
      {"DA2/PA2 display software", 416},
      {"TA1 transmitter software, LPC1768 build", 296},
      {"TA1 transmitter software, LPC4078 build", 312},
      {"TA3 transmitter software", 328},
      {"RA1 remote I/O unit software", 232},
      {"TX3579 transmitter software, 128 KB EEPROM", 100},
      {"TX3579 transmitter software", 96},
  };
  for (const Size& size : kSizes) {
    // Compares the whole key, so an entry whose text begins like another one is not mistaken for
    // it. Software added to the catalogue needs a row here as well, or making the catalogue
    // throws.
    if (key == size.key) return size.kib;
  }
  throw std::runtime_error("no size for " + key);
}

uint16_t SoftwareCard(const SoftwareRow& row) {
  // The MCU is tested before the unit class, so a transmitter with the H8S2145 gets 620 and not
  // the 648 of the other transmitters. The number goes into the image information block.
  if (row.mcu == kMcuH8S2145) return 620;
  if (row.unitClass == kClassRemoteIo) return 649;
  if (row.unitClass == kClassTransmitter) return row.mcu == kMcuLpc4337 ? 659 : 648;
  return row.mcu == kMcuLpc4337 ? 653 : 647;
}

// A lookup that finds no matching row leaves the bytes empty, and the check after the switch
// reports that for all kinds in one place.
SampleEntry MakeEntry(const EntryDef& def) {
  SampleEntry entry;
  entry.key = def.key;
  entry.kind = def.kind;
  const std::string key = def.key;
  switch (def.kind) {
    case EntryKind::kProgrammer: {
      for (const ProgrammerRow& row : kProgrammerTable) {
        const bool small = key == row.small;
        // If a row names the same key for both programmers, it counts as the small one, so exactly
        // one case applies.
        const bool large = key == row.large && !small;
        if (!small && !large) continue;
        const bool h8 = row.mcu == kMcuH8S2145;
        const bool stm = row.mcu == kMcuStm32H743Bga;
        const size_t size = h8 ? 3072 : large ? (stm ? 14336 : 11264) : (stm ? 9216 : 6656);
        // Takes 0 to 240 bytes off in steps of 16 so that sizes differ between keys. The temporary
        // generator leaves Programmer's own stream untouched. The large programmer is sent in
        // records of up to 8192 bytes and the small one in records of up to 128.
        entry.bytes = Programmer(key, row.mcu, size - (Rng(key).Below(16) * 16), large ? 8192 : 128,
                                 "flash programmer");
        break;
      }
      entry.file = "programmers/" + Slug(key) + ".fw";
      break;
    }
    case EntryKind::kStringsProgrammer:
      for (const StringsProgrammerRow& row : kStringsProgrammerTable) {
        if (key == row.key) entry.bytes = Programmer(key, row.mcu, 2560, 128, "strings programmer");
      }
      entry.file = "programmers/" + Slug(key) + ".fw";
      break;
    case EntryKind::kBootLoader:
      for (const BootLoaderRow& row : kBootLoaderTable) {
        if (key == row.key) entry.bytes = BootLoader(key, row.mcu);
      }
      entry.file = "bootloaders/" + Slug(key) + ".fw";
      break;
    case EntryKind::kSoftware:
      for (const SoftwareRow& row : kSoftwareTable) {
        if (key == row.key) {
          entry.bytes = Software(key, row.mcu, SoftwareKiB(key) * 1024, SoftwareCard(row));
        }
      }
      entry.file = "software/" + Slug(key) + ".fw";
      break;
    case EntryKind::kStringsFile:
      entry.bytes = StringsFile();
      entry.file = "strings/" + Slug(key) + ".str";
      break;
    case EntryKind::kLanguage: {
      // The text before " language " names the set and seeds the strings, which makes files of one
      // set differ in language but not in structure. A key "X display language 481" gives the set
      // "X display", 820 strings and the file "language/x-display/481.lng".
      const std::string set = key.substr(0, key.find(" language "));
      const bool display = set.find("display") != std::string::npos || set == "DA2";
      entry.bytes = LanguageFile(set, NumberAtEnd(key), display ? 820 : 300);
      entry.file = "language/" + Slug(set) + "/" + std::to_string(NumberAtEnd(key)) + ".lng";
      break;
    }
    case EntryKind::kImage:
      // Searching backwards from position 0 can match at the start alone, so this asks whether the
      // key begins with "DA2".
      entry.bytes = key.rfind("DA2", 0) == 0 ? Da2Image(key) : Da1Image(key);
      entry.file = "images/" + Slug(key) + ".pic";
      break;
    case EntryKind::kFont: {
      const uint16_t number = NumberAtEnd(key);
      const bool da2 = key.rfind("DA2", 0) == 0;
      // Font numbers count from 448 in steps of two pixels: 448 is 8 high and 452 is 16 high.
      const int height = 8 + 2 * (number - 448);
      entry.bytes = FontFile(key, height, da2 ? 2 : 1);
      entry.file =
          std::string("fonts/") + (da2 ? "da2/" : "da1/") + std::to_string(number) + ".fnt";
      break;
    }
    case EntryKind::kFieldbus: {
      const uint16_t number = FieldbusNumber(key);
      // This call has to come before the name lookup below: it throws for any number outside 432
      // to 435, which keeps the index number - 432 within the four names.
      const std::string text = FieldbusText(number);
      entry.bytes.assign(text.begin(), text.end());
      static constexpr const char* kNames[] = {"432-ethernetip.eds", "433-profinet.xml",
                                               "434-profibus.gsd", "435-canopen.eds"};
      entry.file = std::string("fieldbus/") + kNames[number - 432];
      break;
    }
  }
  if (entry.bytes.empty()) throw std::runtime_error("nothing generated for " + key);
  return entry;
}

}  // namespace

// Entries keep the order of the definitions. The first one that cannot be built ends the whole run
// with its exception, so a caller gets a complete catalogue or none.
std::vector<SampleEntry> MakeSampleCatalogue() {
  std::vector<SampleEntry> entries;
  for (const EntryDef& def : AllCatalogueEntries()) entries.push_back(MakeEntry(def));
  return entries;
}
