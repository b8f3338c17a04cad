# The peer measurement, run by the virtual machine's /init in place of its test cases: once
# BlueZ serves hci0 (the central) and hci1 (the gimbal), the same simulated gimbal pushing 20
# attitudes a second is listened to for the same time by `vizizaru telemetry` and by a short
# client on the bleak library, one after the other, each with a fresh gimbal. @SECONDS@ is
# filled in by bench/peer_vm.py.

seconds=@SECONDS@

# listen NAME COMMAND…: serves the gimbal on hci1, runs COMMAND on hci0 under measure.py, and
# ships /results/NAME to the host. A client that never found the gimbal (the virtual radio
# can miss an advertisement on a busy host) gets one more try with a fresh gimbal.
listen() {
    name=$1
    shift
    dir=/results/$name
    mkdir -p "$dir"
    for try in 1 2; do
        ZARVO_SIM=push-hz=20 zarvo-peripheral --adapter hci1 >"$dir/peripheral.out" 2>"$dir/peripheral.err" &
        periph=$!
        wait_for "grep -q advertising $dir/peripheral.out" 20 ||
            echo "zarvo-peripheral did not start advertising" >>"$dir/harness"
        timeout -s KILL $((seconds + 120)) python3 /opt/zarvo/peer/measure.py "$dir" "$@" ||
            echo "the measured command did not end in time" >>"$dir/harness"
        kill -TERM "$periph" 2>/dev/null
        wait_for "! kill -0 $periph" 10 || kill -KILL "$periph" 2>/dev/null
        wait "$periph"
        # The next client meets the gimbal as a new device, as the first one did.
        dbus-send --system --print-reply --dest=org.bluez /org/bluez/hci0 \
            org.bluez.Adapter1.RemoveDevice \
            "objpath:/org/bluez/hci0/dev_$(echo "$GIMBAL" | tr : _)" >/dev/null 2>&1
        grep -q '"lines": 0' "$dir/measure.json" 2>/dev/null || break
        echo "try $try found no gimbal: $(tail -n 1 "$dir/stderr")" >>"$dir/harness"
    done
    say "peer $name: $(cat "$dir/measure.json" 2>/dev/null)"
    ship "$name"
}

listen vizizaru vizizaru --id "$GIMBAL" telemetry --seconds "$seconds"
listen bleak python3 /opt/zarvo/peer/bleak_telemetry.py "$GIMBAL" "$seconds"
