// The user's regional number, date and time formats.
#pragma once

#include <string>

#include "platform/qorWinApi.h"

// The decimal separator of the user's number format.
std::wstring RegionalDecimalSeparator();
// A date in the user's short date format.
std::wstring FormatRegionalShortDate(const SYSTEMTIME& time);
// A time of day in the user's long time format.
std::wstring FormatRegionalLongTime(const SYSTEMTIME& time);
