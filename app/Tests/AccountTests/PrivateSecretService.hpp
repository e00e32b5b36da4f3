#pragma once

#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app::accounttest {

// A Secret Service of the tests' own: a private D-Bus bus (dbus-daemon with a configuration of
// its own, listening in a temporary folder, with no services to activate) and gnome-keyring's
// secrets component on it, its login keyring made and unlocked with the password "test" in a
// temporary data folder. The user's own bus and keyring are never touched. Both processes belong
// to this object and end with it.
class PrivateSecretService {
  public:
    PrivateSecretService() {
        const auto run = folder_ / "run";
        std::filesystem::create_directories(run);
        ::chmod(run.c_str(), 0700);
        std::filesystem::create_directories(folder_ / "home");
        std::filesystem::create_directories(folder_ / "data");
        std::filesystem::create_directories(folder_ / "config");
        const auto configuration = folder_.write(
            "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" +
                run.string() +
                "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n");

        testing::ChildProcess::Options busOptions;
        busOptions.standardOutput = testing::ChildProcess::Stream::pipe();
        busOptions.standardError = testing::ChildProcess::Stream::nullDevice();
        bus_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon",
                                     "--config-file=" + configuration.string(), "--nofork",
                                     "--nopidfile", "--print-address=1"},
            busOptions);
        std::string output;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (output.find('\n') == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline ||
                bus_->readStandardOutput(output, std::chrono::seconds(1)) ==
                    testing::ChildProcess::ReadResult::ended) {
                throw std::runtime_error("the private bus did not start");
            }
        }
        address_ = output.substr(0, output.find('\n'));
    }

    // Starts the keyring and waits until its Secret Service answers on the bus.
    void startKeyring() {
        testing::ChildProcess::Options options;
        options.unsetVariables = {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL",
                                  "SSH_AUTH_SOCK", "DBUS_SYSTEM_BUS_ADDRESS"};
        options.setVariables = environment();
        options.standardInput = testing::ChildProcess::Stream::pipe();
        options.standardOutput = testing::ChildProcess::Stream::nullDevice();
        options.standardError = testing::ChildProcess::Stream::nullDevice();
        keyring_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock",
                                     "--components=secrets"},
            options);
        keyring_->writeStandardInput("test");
        keyring_->closeStandardInput();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!keyringAnswers()) {
            if (std::chrono::steady_clock::now() > deadline || !keyring_->isRunning()) {
                throw std::runtime_error("the keyring's Secret Service did not come up");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Makes this bus the session bus of the calling process (for the keychain under test).
    void useAsSessionBus() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

    ~PrivateSecretService() {
        keyring_.reset();
        bus_.reset();
    }

    const std::string& address() const { return address_; }
    const std::filesystem::path& folder() const { return folder_.path(); }

    // The environment of a program that uses this bus and nothing of the user's.
    std::map<std::string, std::string> environment() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", address_},
                {"HOME", (folder_ / "home").string()},
                {"XDG_DATA_HOME", (folder_ / "data").string()},
                {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                {"XDG_RUNTIME_DIR", (folder_ / "run").string()}};
    }

  private:
    // True once the Secret Service owns its name and has a default collection.
    bool keyringAnswers() const {
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection == nullptr) {
            g_error_free(error);
            return false;
        }
        bool ready = false;
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
        if (reply != nullptr) {
            const gchar* path = nullptr;
            g_variant_get(reply, "(&o)", &path);
            ready = path != nullptr && std::string(path) != "/";
            g_variant_unref(reply);
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        return ready;
    }

    testing::TemporaryDirectory folder_{"quillaro-secret-service"};
    std::unique_ptr<testing::ChildProcess> bus_;
    std::unique_ptr<testing::ChildProcess> keyring_;
    std::string address_;
};

}  // namespace quillaro::app::accounttest
