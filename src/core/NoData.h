#pragma once
// The no-data convention shared by every plane: pixels without data hold exactly
// NoData; a value counts as valid when it lies above NoDataLimit.

namespace quenlith {

inline constexpr float NoData = -1e11f;
inline constexpr float NoDataLimit = -1e9f;
// Start value of extremes searches; a minimum still at this value means "no valid pixel".
inline constexpr float MaxFloatValue = 1e18f;

inline constexpr bool IsValid(float v) { return v > NoDataLimit; }

} // namespace quenlith
