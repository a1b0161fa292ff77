#pragma once
// Processor capabilities, the switches derived from them, and memory queries.
#include <cstdint>

namespace quenlith {

// What the processor reports (written by DetectCpuFeatures only).
extern bool CpuHasMMX;
extern bool CpuHasSSE;
extern bool CpuHasSSE2;

// Capability AND the option "MMXundSSE"; every vector path tests one of these.
extern bool UseMMX;
extern bool UseSSE;
extern bool UseSSE2;
// The option "Multicores" AND more than one processor.
extern bool UseMultiCore;

void DetectCpuFeatures();
int ProcessorCount();

// Sets the Use* switches from the processor flags and the "MMXundSSE" option.
void ApplyVectorOption(bool mmxAndSse);

// Process-wide override that forces every plain path (tests and benchmarks compare twins).
void ForcePlainPaths(bool force);
bool PlainPathsForced();

// Bytes this process can still allocate: MemAvailable of /proc/meminfo, limited by the
// process's own address-space and data limits; 0 when the query fails.
std::uint64_t AvailableMemory();

} // namespace quenlith
