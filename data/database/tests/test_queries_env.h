// The shared queries' tests use the history store's test environment: a temporary data folder in
// local mode, or in client mode against the real network server on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include "store_env/store_env.h"

namespace queries_test {

using namespace casestore_test;

class QueriesTest : public ::testing::TestWithParam<Mode> {
  protected:
    StoreEnv env{GetParam()};
};

inline std::string mode_label(const ::testing::TestParamInfo<Mode>& info) { return mode_name(info.param); }

}  // namespace queries_test
