// The run's catalogue. It is the data linked into the program, or, when the environment
// variable TOLVENORCATALOGUE names a folder, the catalogue in that folder (its manifest and
// the files it names), so that product data can be dropped in without a rebuild. It is
// loaded once, on first use; a bad or missing file ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "catalogue/Catalogue.h"

namespace firmcaster {

// The pack linked into the program.
std::span<const uint8_t> LinkedCataloguePack();

// Loaders that report instead of ending the run. The linked pack is checked when the
// program is built, so its hashes are verified only on request.
bool LoadPackCatalogue(std::span<const uint8_t> pack, bool verifyHashes, Catalogue* catalogue,
                       std::string* error);
bool LoadFolderCatalogue(const std::string& folder, Catalogue* catalogue, std::string* error);

// The run's catalogue, loaded on first use: from TOLVENORCATALOGUE's folder when that is
// set, else the linked data. Failure is fatal: "Cannot load the firmware catalogue: " and
// the file with what is wrong with it.
const Catalogue& RunCatalogue();
// The entry behind a key of the tables (fatal when the catalogue lacks it).
const CatalogueEntry& CatalogueEntryFor(const char* key);
// Forgets the loaded catalogue, so that the next use loads again (tests).
void ForgetRunCatalogue();

// True when the run's catalogue holds sample data made by our generator, not product images.
bool CatalogueIsSample();

// Writes what the catalogue is to the debug output (and so to the run log): for sample data
// "-- this program carries sample firmware (not for real units)", and the folder when the
// catalogue came from TOLVENORCATALOGUE.
void WriteCatalogueNote();

// Called before any step writes catalogue data into a unit. Sample data would leave the
// unit without working software, so unless TOLVENORSAMPLEDATA=1 is set the run ends with
// "This program carries sample firmware only; set TOLVENORSAMPLEDATA=1 to write it into a
// unit". Product data passes.
void RequireWritableCatalogue();

}  // namespace firmcaster
