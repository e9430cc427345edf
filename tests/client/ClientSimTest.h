// ClientSimTest.h - a test of the client library against the master simulator: the
// simulator in a process of its own, the library started in this one, its trace captured.
#pragma once

#include "client_library/VELK_ClientLibraryState.h"

#include "ClientTestUtil.h"
#include "ManagerTestAccess.h"

#include <VELK_ClientLibrary.h>

#include <LogCapture.h>
#include <MasterSimulator.h>
#include <TestSystem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace client_sim_test {

// A product as a host fills it, its local members set so that a test sees where they go.
inline ProductInfo SampleProduct() {
    ProductInfo info;
    std::memset(&info, 0, sizeof info);
    const VELK_WCHAR name[] = VELK_WTEXT("Sample product");
    std::memcpy(info.productName, name, sizeof name);
    info.productId = 0x4711;
    info.numbers[0] = 7;
    info.numbers[1] = 7;
    info.numbers[2] = 1105;
    info.localValue1 = 0x1111;
    info.localValue2 = 0x2222;
    info.localText[0] = 'L';
    return info;
}

inline std::basic_string<VELK_WCHAR> Wide(const VELK_WCHAR* text) {
    return std::basic_string<VELK_WCHAR>(text);
}

class ClientSimTest : public ::testing::Test {
protected:
    void TearDown() override {
        access_.reset();
        while (g_pClientManager.load() != nullptr) {
            VELK_CLI_UnInit();
        }
    }

    // Starts the simulator with `script` and the library with VELK_CLI_Init.
    void StartBoth(const std::string& script = "") {
        ASSERT_TRUE(sim_.Start(script));
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
        Attach();
    }
    void Attach() {
        ASSERT_NE(nullptr, g_pClientManager.load());
        access_.emplace(*g_pClientManager.load());
    }
    velk_client::CVELK_ClientManager& Manager() { return *g_pClientManager.load(); }

    // A registration made through the simulator.
    RegistrationInfo Register() {
        const ProductInfo info = SampleProduct();
        RegistrationInfo registration;
        std::memset(&registration, 0, sizeof registration);
        EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterProductInfo(&info, &registration));
        return registration;
    }

    // The records of the requests of one ID that the simulator received so far.
    std::vector<velk_test::SimulatorRecord> RequestsOf(uint32_t requestId) const {
        std::vector<velk_test::SimulatorRecord> found;
        for (const velk_test::SimulatorRecord& record : sim_.Records()) {
            // Deliveries have lines of their own, without a request ID.
            if (record.Has("request_id") && record.Number("request_id") == requestId) {
                found.push_back(record);
            }
        }
        return found;
    }

    bool Traced(const std::string& text, uint32_t level = 2) const {
        for (const auto& line : log_.Lines()) {
            if (line.text == text && line.level == level) {
                return true;
            }
        }
        return false;
    }

    velk_test::MasterSimulator sim_;
    velk_test::LogCapture log_{"2"};
    std::optional<velk_client::CVELK_ClientManagerTestAccess> access_;
};

} // namespace client_sim_test
