# The peer measurement, run by the virtual machine's /init in place of its test cases: once
# BlueZ serves hci0 (the central) and hci1 (the gimbal), the same simulated gimbal pushing 20
# attitudes a second is listened to for the same time by `vizizaru telemetry` (through the
# sockets of AcquireNotify and AcquireWrite, then through D-Bus messages) and by a short
# client on the bleak library, then driven by `vizizaru speed` both ways; one after the other,
# each with a fresh gimbal that reports the frames it received. @SECONDS@ and
# @SPEED_SECONDS@ are filled in by bench/peer_vm.py.

seconds=@SECONDS@
speed_seconds=@SPEED_SECONDS@

# listen NAME COMMAND…: serves the gimbal on hci1, runs COMMAND on hci0 under measure.py, and
# ships /results/NAME to the host. Every client meets a central that has never heard the gimbal
# (fresh_central). One that still never found it gets up to two more tries; what BlueZ knew
# then is kept beside its output (NAME/try1.*).
listen() {
    name=$1
    shift
    dir=/results/$name
    mkdir -p "$dir"
    for try in 1 2 3; do
        rm -f "$dir/report.json"
        fresh_central
        ZARVO_SIM=push-hz=20,report=$dir/report.json zarvo-peripheral --adapter hci1 \
            >"$dir/peripheral.out" 2>"$dir/peripheral.err" &
        periph=$!
        wait_for "grep -q advertising $dir/peripheral.out" 20 ||
            echo "zarvo-peripheral did not start advertising" >>"$dir/harness"
        timeout -s KILL $((seconds + 120)) python3 /opt/zarvo/peer/measure.py "$dir" "$@" ||
            echo "the measured command did not end in time" >>"$dir/harness"
        if grep -q '"lines": 0' "$dir/measure.json" 2>/dev/null; then
            cp "$dir/stderr" "$dir/try$try.stderr"
            dbus-send --system --print-reply --dest=org.bluez / \
                org.freedesktop.DBus.ObjectManager.GetManagedObjects >"$dir/try$try.bluez" 2>&1
            cp /tmp/bluetoothd.log "$dir/try$try.bluetoothd.log" 2>/dev/null
        fi
        kill -TERM "$periph" 2>/dev/null
        wait_for "! kill -0 $periph" 10 || kill -KILL "$periph" 2>/dev/null
        wait "$periph"
        grep -q '"lines": 0' "$dir/measure.json" 2>/dev/null || break
        echo "try $try found no gimbal: $(tail -n 1 "$dir/stderr")" >>"$dir/harness"
    done
    say "peer $name: $(cat "$dir/measure.json" 2>/dev/null)"
    ship "$name"
}

# Each client meets the gimbal as a new device on a central fresh from power-on.
fresh_central() {
    local dev=/org/bluez/hci0/dev_$(echo "$GIMBAL" | tr : _)
    dbus-send --system --print-reply --dest=org.bluez /org/bluez/hci0 \
        org.bluez.Adapter1.RemoveDevice "objpath:$dev" >/dev/null 2>&1
    wait_for "! dbus-send --system --print-reply --dest=org.bluez $dev \
        org.freedesktop.DBus.Properties.Get string:org.bluez.Device1 string:Address" 10 ||
        echo "BlueZ still knows the gimbal" >>"$dir/harness"
    wait_for "power hci0 off && ! powered hci0" 10 || echo "hci0 did not power off" >>"$dir/harness"
    wait_for "power hci0 on && powered hci0" 10 || echo "hci0 did not power on" >>"$dir/harness"
}

listen telemetry vizizaru --id "$GIMBAL" telemetry --seconds "$seconds"
listen telemetry-dbus env VIZIZARU_BLUEZ_NO_ACQUIRE=1 \
    vizizaru --id "$GIMBAL" telemetry --seconds "$seconds"
listen bleak python3 /opt/zarvo/peer/bleak_telemetry.py "$GIMBAL" "$seconds" hci0
listen speed vizizaru --id "$GIMBAL" speed --pan 20 --seconds "$speed_seconds"
listen speed-dbus env VIZIZARU_BLUEZ_NO_ACQUIRE=1 \
    vizizaru --id "$GIMBAL" speed --pan 20 --seconds "$speed_seconds"
