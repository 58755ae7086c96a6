#pragma once
// A minisign key pair made by Debian's minisign program (scripts/debian-packages.txt), so
// signature tests use the real format: sign() returns a signature file's text, prehashed
// ("ED") by default or legacy ("Ed").

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace mivo_testing {

struct MinisignKey {
    TempDir dir{"mivo-minisign"};
    std::string public_file;  // the ".pub" file's text

    MinisignKey() {
        const std::string cmd = "minisign -G -W -p '" + (dir / "k.pub").string() + "' -s '" +
                                (dir / "k.sec").string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "minisign is missing (scripts/debian-packages.txt)";
        public_file = dir.read("k.pub");
    }

    std::string sign(const std::string& data, bool legacy = false, const std::string& comment = "release 1") const {
        const auto file = dir.write("data", data);
        const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                                (dir / "k.sec").string() + "' -m '" + file.string() + "' -x '" +
                                (dir / "data.sig").string() + "' -t '" + comment + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return dir.read("data.sig");
    }
};

}  // namespace mivo_testing
