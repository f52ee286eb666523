// Replays a fuzz target's seed corpus and regression inputs as one test per
// file, with the target's own LLVMFuzzerInitialize and
// LLVMFuzzerTestOneInput, so that the normal suite runs every input that
// ever failed. A target stops the process when its checks fail; the last
// test started names the input.
//
// PZFUZZ_CORPUS_DIR and PZFUZZ_REGRESSION_DIR: the folders to replay (set
// by the build). Files whose names begin with '.' are not inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::filesystem::path> Inputs() {
  std::vector<std::filesystem::path> inputs;
  for (const std::filesystem::path dir :
       {PZFUZZ_CORPUS_DIR, PZFUZZ_REGRESSION_DIR}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file() &&
          entry.path().filename().string()[0] != '.') {
        inputs.push_back(entry.path());
      }
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

class ReplayTest : public ::testing::Test {
 public:
  explicit ReplayTest(std::filesystem::path input) : input_(std::move(input)) {}

  void TestBody() override {
    std::ifstream file(input_, std::ios::binary);
    ASSERT_TRUE(file) << input_;
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
    EXPECT_EQ(LLVMFuzzerTestOneInput(
                  reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              0);
  }

 private:
  std::filesystem::path input_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::vector<std::filesystem::path> inputs = Inputs();
  for (const std::filesystem::path& input : inputs) {
    const std::string suite =
        input.parent_path().parent_path().filename().string() + "_" +
        input.parent_path().filename().string();
    ::testing::RegisterTest(
        suite.c_str(), input.filename().string().c_str(), nullptr,
        input.string().c_str(), __FILE__, __LINE__,
        [input]() -> ::testing::Test* { return new ReplayTest(input); });
  }
  if (inputs.empty()) {
    ADD_FAILURE() << "no inputs in " << PZFUZZ_CORPUS_DIR;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  return RUN_ALL_TESTS();
}
