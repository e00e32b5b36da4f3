#!/usr/bin/env bash
# Installs or repairs the Quillaro helper daemon on this machine. Run as root.
#
# The same steps as the application's administrator command on macOS, with the local service
# manager in place of launchd:
#   1-3  the helper executable (mode 755) and its launch daemon property list (mode 644), root-owned;
#   4-7  the shared folder and the command folder (root's, mode 1777; a symbolic link, a file or
#        another user's folder planted at either is moved aside and replaced by a folder of
#        root's, never followed) and the readiness file ("3" and a line feed, mode 644, put in
#        place by one rename);
#   8-13 the running daemon and the earlier helpers (at.vorn.quilvane.helper, com.quilvane.helper)
#        stopped, the earlier helpers' files removed;
#   14-15 the daemon started anew: a systemd unit where systemd runs, otherwise the helper's own
#        `watch` process started detached (recognised later by its exact command line
#        "<helper path> watch").
#
# Every location can be moved (tests install into a temporary root):
#   --helper-source PATH    helper executable to install (default: $QUILLARO_HELPER_SOURCE, else
#                           the newest build of QuillaroHelper below this checkout)
#   --plist-source PATH     property list to install (default: the application's resource)
#   --helper-path PATH      installed helper (/Library/PrivilegedHelperTools/at.vorn.quillaro.helper)
#   --plist-path PATH       installed property list
#                           (/Library/LaunchDaemons/at.vorn.quillaro.helper.plist)
#   --shared-dir PATH       shared folder (/Users/Shared/Quillaro)
#   --command-dir PATH      command folder (<shared folder>/Commands)
#   --readiness-file PATH   readiness file (<shared folder>/helper-protocol-v1)
#   --service-manager KIND  auto (default), systemd or process
#   --systemd-unit-dir PATH where the systemd unit goes (/etc/systemd/system)
#   --controller-program PATH  the Quillaro program whose controlled browser the daemon spares
#                           (QUILLARO_CONTROLLER_PROGRAM of the daemon; without it, as when the
#                           application installs the helper, the daemon trusts a root-owned
#                           program called "Quillaro"); recorded for the application in
#                           "<helper path>.controller", removed when no program is named
#   --daemon-env NAME=VALUE environment variable for the daemon (repeatable; added after the
#                           property list's EnvironmentVariables)
#   --daemon-log PATH       standard output and error of a detached daemon (default: the
#                           property list's StandardErrorPath when its folder exists, else
#                           /dev/null)
set -euo pipefail
umask 022

label="at.vorn.quillaro.helper"
legacy_labels=("at.vorn.quilvane.helper" "com.quilvane.helper")
# Run by path, or (as the application runs it) from its checked text with "$0" set to its path.
script_dir="$(cd -P -- "$(dirname -- "${BASH_SOURCE[0]:-$0}")" && pwd -P)"
repo_root="$(cd -P -- "$script_dir/.." && pwd -P)"

fail() {
    printf 'install-helper.sh: %s\n' "$*" >&2
    exit 1
}

helper_source="${QUILLARO_HELPER_SOURCE:-}"
plist_source=""
helper_path="/Library/PrivilegedHelperTools/$label"
plist_path="/Library/LaunchDaemons/$label.plist"
shared_dir="/Users/Shared/Quillaro"
command_dir=""
readiness_file=""
service_manager="auto"
systemd_unit_dir="/etc/systemd/system"
daemon_log=""
daemon_env=()
controller_program=""

while [ "$#" -gt 0 ]; do
    option="$1"
    [ "$#" -ge 2 ] || fail "option $option needs a value"
    value="$2"
    shift 2
    case "$option" in
        --helper-source) helper_source="$value" ;;
        --plist-source) plist_source="$value" ;;
        --helper-path) helper_path="$value" ;;
        --plist-path) plist_path="$value" ;;
        --shared-dir) shared_dir="$value" ;;
        --command-dir) command_dir="$value" ;;
        --readiness-file) readiness_file="$value" ;;
        --service-manager) service_manager="$value" ;;
        --systemd-unit-dir) systemd_unit_dir="$value" ;;
        --daemon-log) daemon_log="$value" ;;
        --controller-program) controller_program="$value" ;;
        --daemon-env)
            case "$value" in
                [A-Za-z_]*=*) daemon_env+=("$value") ;;
                *) fail "--daemon-env wants NAME=VALUE, got: $value" ;;
            esac
            ;;
        *) fail "unknown option: $option" ;;
    esac
done

[ -n "$command_dir" ] || command_dir="$shared_dir/Commands"
[ -n "$readiness_file" ] || readiness_file="$shared_dir/helper-protocol-v1"
for location in "$helper_path" "$plist_path" "$shared_dir" "$command_dir" "$readiness_file" \
    ${controller_program:+"$controller_program"}; do
    case "$location" in
        /*) ;;
        *) fail "locations must be absolute paths: $location" ;;
    esac
done
# The command folder must lie directly in the shared folder, and the readiness file too.
[ "$(dirname -- "$command_dir")" = "${shared_dir%/}" ] ||
    fail "the command folder must lie directly in the shared folder"
[ "$(dirname -- "$readiness_file")" = "${shared_dir%/}" ] ||
    fail "the readiness file must lie directly in the shared folder"

case "$service_manager" in
    auto)
        if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
            service_manager="systemd"
        else
            service_manager="process"
        fi
        ;;
    systemd | process) ;;
    *) fail "unknown service manager: $service_manager" ;;
esac

if [ -z "$helper_source" ]; then
    # Development install: the newest QuillaroHelper built in this checkout.
    helper_source="$(ls -t "$repo_root"/build*/QuillaroHelper/QuillaroHelper \
        "$repo_root"/build*/*/QuillaroHelper/QuillaroHelper 2>/dev/null | head -n 1 || true)"
    [ -n "$helper_source" ] || fail "no built QuillaroHelper found; pass --helper-source"
fi
[ -n "$plist_source" ] || plist_source="$repo_root/app/Resources/QuillaroHelper/$label.plist"
[ -f "$helper_source" ] && [ -x "$helper_source" ] ||
    fail "helper executable not found: $helper_source"
[ -f "$plist_source" ] || fail "launch daemon property list not found: $plist_source"

[ "$(id -u)" -eq 0 ] || fail "must run as root"

tools_dir="$(dirname -- "$helper_path")"
daemons_dir="$(dirname -- "$plist_path")"

# Process ids whose whole command line is exactly "<path> watch".
watch_processes() {
    local path="$1" entry pid
    local -a arguments
    # Read with shell built-ins only: one process per entry would make this take minutes on a
    # machine with thousands of processes.
    for entry in /proc/[0-9]*; do
        pid="${entry#/proc/}"
        [ "$pid" != "$$" ] || continue
        arguments=()
        mapfile -t -d '' arguments 2>/dev/null <"$entry/cmdline" || continue
        if [ "${#arguments[@]}" -eq 2 ] && [ "${arguments[0]}" = "$path" ] &&
            [ "${arguments[1]}" = "watch" ]; then
            printf '%s\n' "$pid"
        fi
    done
}

# Stops every daemon process of the helper at `path`: TERM, then KILL after 5 s.
stop_watch_processes() {
    local path="$1" pids pid tries
    pids="$(watch_processes "$path")"
    [ -n "$pids" ] || return 0
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
    for tries in $(seq 50); do
        [ -n "$(watch_processes "$path")" ] || return 0
        sleep 0.1
    done
    for pid in $(watch_processes "$path"); do kill -KILL "$pid" 2>/dev/null || true; done
}

# A value for a systemd unit: double-quoted with C escapes, "%" doubled (no specifiers).
systemd_quote() {
    local text="$1"
    text="${text//\\/\\\\}"
    text="${text//\"/\\\"}"
    text="${text//%/%%}"
    printf '"%s"' "$text"
}

stop_service() {
    local service_label="$1" executable="$2"
    if [ "$service_manager" = "systemd" ]; then
        systemctl disable --now "$service_label.service" >/dev/null 2>&1 || true
    fi
    stop_watch_processes "$executable"
}

# Creates `dir` as a real folder owned by root, enters it and checks that the folder entered is
# the one named and root's; then sets its mode to 1777 (everyone may add files, only their owner
# may move or delete them). Whatever else stands there is moved aside and removed, never
# followed: a symbolic link, a file, or a folder that another user made first (the folder above
# may be writable by everyone) and could otherwise keep filling with entries of their own.
# Runs in the caller's shell: the working folder is the verified folder afterwards.
enter_shared_folder() {
    local dir="$1" parent aside
    if [ -L "$dir" ] ||
        { [ -e "$dir" ] && { [ ! -d "$dir" ] || [ "$(stat -c %u -- "$dir")" != 0 ]; }; }; then
        aside="$(mktemp -u -- "$(dirname -- "$dir")/.quillaro-replaced.XXXXXXXXXXXX")"
        mv -f -T -- "$dir" "$aside"
        rm -rf -- "$aside"
    fi
    mkdir -p -- "$dir"
    [ ! -L "$dir" ] || fail "a symbolic link keeps reappearing at $dir"
    parent="$(cd -P -- "$(dirname -- "$dir")" && pwd -P)"
    cd -P -- "$dir"
    [ "$(pwd -P)" = "${parent%/}/$(basename -- "$dir")" ] || fail "$dir is not a real folder"
    [ "$(stat -c %u -- .)" = 0 ] || fail "$dir is not owned by root"
    chmod 1777 .
}

# Reads the installed property list: "environment" gives its EnvironmentVariables as
# NUL-terminated NAME=VALUE entries, "log" its StandardErrorPath. Nothing without python3.
plist_read() {
    command -v python3 >/dev/null 2>&1 || return 0
    python3 - "$1" "$plist_path" <<'PYTHON'
import plistlib, sys
what, path = sys.argv[1], sys.argv[2]
try:
    with open(path, "rb") as handle:
        content = plistlib.load(handle)
except Exception:
    content = {}
if not isinstance(content, dict):
    content = {}
if what == "environment":
    variables = content.get("EnvironmentVariables", {})
    if isinstance(variables, dict):
        for name, value in variables.items():
            if (isinstance(name, str) and isinstance(value, str) and name and "=" not in name
                    and "\0" not in name + value):
                sys.stdout.write(name + "=" + value + "\0")
elif what == "log":
    value = content.get("StandardErrorPath", "")
    if isinstance(value, str) and value.startswith("/") and "\0" not in value:
        sys.stdout.write(value)
PYTHON
}

# 1-3: executable and property list.
install -d -o 0 -g 0 -- "$tools_dir"
install -d -o 0 -g 0 -- "$daemons_dir"
install -m 755 -o 0 -g 0 -- "$helper_source" "$helper_path"
install -m 644 -o 0 -g 0 -- "$plist_source" "$plist_path"

# 4-7: shared folder, command folder, readiness file. Everything inside the shared folder is done
# relative to the verified working folder, so a link planted meanwhile is never followed.
(
    enter_shared_folder "$shared_dir"
    readiness_name="$(basename -- "$readiness_file")"
    # Every user may replace entries of the shared folder, so the temporary file is never
    # opened again by its name once it exists: an unguessable name is created exclusively
    # (noclobber) and is born with mode 644 (umask 022). A link standing at that name makes the
    # installation fail; nothing follows it.
    temporary="$(mktemp -u -- "./.$readiness_name.XXXXXXXXXXXX")"
    (
        set -C
        printf '3\n' >"$temporary"
    )
    mv -f -T -- "$temporary" "$readiness_name"
    command_name="$(basename -- "$command_dir")"
    enter_shared_folder "$command_name"
)

# 8-13: stop the current daemon and the earlier helpers; remove the earlier helpers' files.
stop_service "$label" "$helper_path"
for legacy in "${legacy_labels[@]}"; do
    stop_service "$legacy" "$tools_dir/$legacy"
    rm -f -- "$tools_dir/$legacy" "$daemons_dir/$legacy.plist"
    if [ "$service_manager" = "systemd" ]; then
        rm -f -- "$systemd_unit_dir/$legacy.service"
    fi
done

# The daemon reads its command folder from QUILLARO_COMMAND_DIR when it is not the default one.
environment=("PATH=/usr/sbin:/usr/bin:/sbin:/bin")
if [ "$command_dir" != "/Users/Shared/Quillaro/Commands" ]; then
    environment+=("QUILLARO_COMMAND_DIR=$command_dir")
fi
# Then the variables the property list gives the daemon (its EnvironmentVariables, as launchd
# would set them), then those given here.
while IFS= read -r -d '' variable; do
    environment+=("$variable")
done < <(plist_read environment)
if [ -n "$controller_program" ]; then
    environment+=("QUILLARO_CONTROLLER_PROGRAM=$controller_program")
fi
environment+=("${daemon_env[@]}")

# The controller program the daemon is told of, recorded beside the helper (root's, mode 644) so
# that the application can tell whether the daemon will spare the browser it starts.
controller_record="$helper_path.controller"
if [ -n "$controller_program" ]; then
    rm -f -- "$controller_record.tmp"
    printf '%s\n' "$controller_program" >"$controller_record.tmp"
    chown 0:0 -- "$controller_record.tmp"
    chmod 644 -- "$controller_record.tmp"
    mv -f -T -- "$controller_record.tmp" "$controller_record"
else
    rm -f -- "$controller_record"
fi

# 14-15: start the daemon anew.
if [ "$service_manager" = "systemd" ]; then
    mkdir -p -- "$systemd_unit_dir"
    {
        printf '[Unit]\nDescription=Quillaro helper daemon\n\n[Service]\n'
        executable="$(systemd_quote "$helper_path")"
        printf 'ExecStart=%s watch\n' "${executable//\$/\$\$}"
        printf 'Restart=always\n'
        for variable in "${environment[@]}"; do
            printf 'Environment=%s\n' "$(systemd_quote "$variable")"
        done
        printf '\n[Install]\nWantedBy=multi-user.target\n'
    } >"$systemd_unit_dir/$label.service.tmp"
    chmod 644 -- "$systemd_unit_dir/$label.service.tmp"
    mv -f -T -- "$systemd_unit_dir/$label.service.tmp" "$systemd_unit_dir/$label.service"
    systemctl daemon-reload
    systemctl enable "$label.service" >/dev/null 2>&1
    systemctl restart "$label.service"
else
    # Output goes where the property list sends it (when that folder exists), else nowhere.
    if [ -z "$daemon_log" ]; then
        daemon_log="$(plist_read log)"
        if [ -z "$daemon_log" ] || [ ! -d "$(dirname -- "$daemon_log")" ]; then
            daemon_log="/dev/null"
        fi
    fi
    cd /
    # The helper's path goes through "$0" of a shell that replaces itself with it, so that a path
    # holding "=" is never taken for a variable; the daemon's command line is "<path> watch".
    setsid -f env -i "${environment[@]}" /bin/sh -c 'exec "$0" watch' "$helper_path" \
        </dev/null >>"$daemon_log" 2>&1
    for tries in $(seq 100); do
        [ -z "$(watch_processes "$helper_path")" ] || exit 0
        sleep 0.1
    done
    fail "the helper daemon did not start"
fi
