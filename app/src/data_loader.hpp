#pragma once
// The market-data store of the program: bar files, session boundaries, data
// metadata and manifest, and the availability check of the instrument folder.

#include "data_loader/availability.hpp"
#include "data_loader/meta.hpp"
#include "data_loader/sessions.hpp"
