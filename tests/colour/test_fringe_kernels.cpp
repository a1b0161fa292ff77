// The fringe row kernels: the plain, SSE and AVX2 twins on the same rows give the same bits
// (widths around the lane counts, unaligned starts, rectangles cut inside the image, and the
// values 0, the largest float, infinity, NoData and NaN among the samples).
#include "colour/FringeKernels.h"
#include "core/Cpu.h"
#include "core/NoData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;

// The plain kernel's row is the reference for both twins. A processor without SSE2 or AVX2 fails
// the test rather than skipping it.
TEST(FringeKernels, PlainSseAndAvx2TwinsGiveTheSameBits) {
  DetectCpuFeatures();
  ASSERT_TRUE(CpuHasSSE2) << "the processor has no SSE2";
  ASSERT_TRUE(CpuHasAVX2) << "the processor has no AVX2: the twin cannot be compared";
  const float specials[] = {0.0f, -0.0f, 3.0e38f, std::numeric_limits<float>::infinity(), NoData,
                            std::numeric_limits<float>::quiet_NaN()};
  for (int special : {0, 1})
    for (int width : {5, 8, 9, 12, 13, 16, 17, 19, 27, 40})
      for (int x0 : {0, 1, 3}) {
        SCOPED_TRACE("width " + std::to_string(width) + " from " + std::to_string(x0) +
                     (special ? " special" : ""));
        const int height = 7;
        // The seed depends on width and start only, so the special round keeps the ordinary
        // round's samples wherever no special is put in.
        std::mt19937 rng(static_cast<unsigned>(width * 11 + x0));
        std::uniform_real_distribution<float> u(0.0f, 4000.0f);
        std::vector<float> s(static_cast<std::size_t>(width) * height), g(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
          s[i] = u(rng);
          g[i] = u(rng);
          // The steps 17 and 23 share no factor, so specials mostly meet ordinary values; at width
          // 40 both rows' specials meet once, at i = 260 (infinity in S, NaN in G).
          if (special && i % 17 == 5)
            s[i] = specials[(i / 17) % 6];
          if (special && i % 23 == 7)
            g[i] = specials[(i / 23) % 6];
        }
        for (int y = 0; y < height; ++y) {
          TFringeRow r;
          r.S = s.data();
          r.G = g.data();
          r.W = width;
          r.X0 = x0;
          // X1 is inclusive. Start 3 also leaves out the last column: width 5 gives X0 = X1 = 3, a
          // single pixel.
          r.X1 = width - 1 - (x0 == 3 ? 1 : 0);
          r.Y0 = 0;
          r.Y1 = height - 1;
          r.Y = y;
          std::vector<float> outs[3];
          for (int kernel = 0; kernel < 3; ++kernel) {
            // The whole row is compared, so a twin that writes outside its range shows up against
            // this filler.
            outs[kernel].assign(static_cast<std::size_t>(width), -7.0f);
            r.Out = outs[kernel].data();
            (kernel == 0 ? FringeRowPlain : kernel == 1 ? FringeRowSseOnly : FringeRowAvx2)(r, r.X0, r.X1 + 1);
          }
          // Bytes are compared because == would reject equal NaNs and accept 0 for -0.
          ASSERT_EQ(std::memcmp(outs[0].data(), outs[1].data(), outs[0].size() * sizeof(float)), 0) << "SSE, row " << y;
          ASSERT_EQ(std::memcmp(outs[0].data(), outs[2].data(), outs[0].size() * sizeof(float)), 0)
              << "AVX2, row " << y;
        }
      }
}
