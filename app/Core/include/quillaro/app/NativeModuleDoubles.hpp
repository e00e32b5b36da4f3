#pragma once

#include <utility>

#include "quillaro/app/FakeHelperCommandClient.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/StoredSessionMonitor.hpp"
#include "quillaro/platform/FakeLaunchDaemonQuery.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/RecordingAdministratorPrompt.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"

namespace quillaro::app {

// The collaborators every native module needs, as test doubles, with every location below a
// root that does not exist. Tests set the optional services on what `services()` returns. The
// doubles must outlive the module built from them.
struct NativeModuleDoubles {
    platform::MainRunLoop loop;
    platform::InMemoryUserDefaults defaults;
    support::RecordingToolRunner runner;
    platform::NotificationCenter center;
    FakeHelperCommandClient helper;
    StoredSessionMonitor monitor{defaults};
    platform::FakeLaunchDaemonQuery launchDaemons;
    platform::RecordingAdministratorPrompt administrator;

    QuillaroNativeServices services(platform::InformationDictionary informationList =
                                        platform::InformationDictionary::object()) {
        return QuillaroNativeServices{platform::AppPaths::rootedAt("/nonexistent-root"),
                                      defaults,
                                      runner,
                                      center,
                                      loop.mainQueue(),
                                      helper,
                                      monitor,
                                      launchDaemons,
                                      administrator,
                                      HelperInstallationEnvironment{},
                                      std::move(informationList)};
    }
};

}  // namespace quillaro::app
