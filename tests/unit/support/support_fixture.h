// Tests of the support library start from an empty store and can write the configuration file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/support.h"
#include "test_home.h"

class SupportTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::remove(config_path().c_str());
        ASSERT_EQ(support_registry_reload(), 0);
    }
    void TearDown() override {
        std::remove(config_path().c_str());
        support_registry_reload();
    }

    static std::string config_path() { return trv_test::home() + "/trovane.conf"; }

    // Writes the configuration file and loads it; returns what reload returned.
    static int load(const std::string& text) {
        std::ofstream(config_path(), std::ios::binary) << text;
        return support_registry_reload();
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};
