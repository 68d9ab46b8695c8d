// The image flows in process, with no pause before the reboot wait: the placement choice per
// command.
#include "app/image_flows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "console/logging.h"
#include "console/ulx_aux.h"
#include "support/pkulx_packer.h"
#include "support/process.h"

namespace ulx::app {
namespace {

using ulx::testing::readFile;
using ulx::testing::Simulator;
using ulx::testing::TempDir;

// The flows run inside the test process, so the log and aux state they leave behind would reach
// the next test. Both are therefore reset before and after each one.
class ImageFlows : public ::testing::Test {
  protected:
    void SetUp() override {
        log::resetForTests();
        resetAuxStateForTests();
    }
    void TearDown() override {
        log::resetForTests();
        resetAuxStateForTests();
    }
    Args args(const Simulator& sim, const std::string& filename) {
        Args a;
        a.device = sim.device();
        a.filename = filename;
        // The log goes to a file in the test's own folder, apart from the standard output that the
        // checks read.
        a.debug_filename = dir_.file("log");
        return a;
    }
    std::string image(const std::string& name, size_t size) {
        std::ofstream out(dir_.file(name), std::ios::binary);
        // The bytes count up from 0 and start again after 255, so the content is the same on every
        // run.
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i));
        return dir_.file(name);
    }
    // The flash log's install lines.
    std::vector<std::string> installs() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(dir_.file("flash.log")));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("install", 0) == 0) out.push_back(line.substr(0, line.find(" len=")));
        return out;
    }
    int runFlow(const Args& a, ImageCommand command) {
        ::testing::internal::CaptureStdout();
        const int rc = runImageFlow(a, command, 0.0);
        out_ = ::testing::internal::GetCapturedStdout();
        return rc;
    }
    TempDir dir_;
    std::string out_;
};

// Below the bootloader threshold only update gives up the window.
TEST_F(ImageFlows, SeAndBootloaderUseTheWindowWhateverTheBootloaderVersion) {
    // One simulator serves both flows, so its flash log holds both installs in the order they ran.
    Simulator sim({"--security", "off", "--reboot-silence", "200", "--set",
                   "board.bootloader_version=0x02030002", "--set",
                   "flash.log=" + dir_.file("flash.log")});
    EXPECT_EQ(runFlow(args(sim, image("se.bin", 100)), ImageCommand::Se), 0) << out_;
    EXPECT_NE(out_.find("\t\tSE VERSION: \t\t00020209\n"), std::string::npos) << out_;

    // The second flow sets up its log again in the same process and needs a clean start.
    log::resetForTests();
    const std::string container = dir_.file("boot.pkulx");
    {
        ulx::testing::PkulxImage img;
        img.image = Bytes(64, 0x5A);
        img.family = 5;  // the simulated board's chip
        img.chip = 33;
        const Bytes file = ulx::testing::pkulxPack(img);
        // The enclosing block closes this stream, which writes the file out in full before the
        // flow below reads it.
        std::ofstream out(container, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
    }
    EXPECT_EQ(runFlow(args(sim, container), ImageCommand::Bootloader), 0) << out_;
    EXPECT_NE(out_.find("\t\tBOOTLOADER VERSION: \t\t02030003\n"), std::string::npos) << out_;

    // Both installs must use the same address; only the command and the endpoint differ.
    EXPECT_EQ(installs(), (std::vector<std::string>{"install se ep=5 addr=0x0017C000",
                                                    "install bootloader ep=12 addr=0x0017C000"}));
}

}  // namespace
}  // namespace ulx::app
