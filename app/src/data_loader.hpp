#pragma once
// The market-data store of the program: bar files, session boundaries, data
// metadata and manifest, the availability check of the instrument folder,
// and the start-up checks of the bar provenance.

#include "data_loader/availability.hpp"
#include "data_loader/bar_files.hpp"
#include "data_loader/bar_sources_check.hpp"
#include "data_loader/meta.hpp"
#include "data_loader/sessions.hpp"
