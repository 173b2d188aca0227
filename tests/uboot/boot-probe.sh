#!/usr/bin/env bash
# Runs BoardHookDxe on an independent UEFI implementation: U-Boot's, on QEMU's q35 machine. A
# boot script on a FAT disk moves q35's PCI Express configuration window to 0x80000000, where
# the driver expects it, presets the chipset registers it sets up, and starts in turn the
# platform stub, the driver and the probe, which prints one line per check and a verdict.
#
#   tests/uboot/boot-probe.sh IMAGE_DIR [WORK_DIR]
#
# IMAGE_DIR is the build's images folder (BoardHookDxe.efi, and uboot/ with the stub and the
# probe). Exit status: 0 the probe's verdict is PASS; 1 anything else; 77 QEMU or U-Boot's
# qemu-x86_64 build is not installed (the test is then skipped). The whole console output is
# kept in WORK_DIR/console.log.
set -euo pipefail

images=${1:?usage: boot-probe.sh IMAGE_DIR [WORK_DIR]}
work=${2:-$(mktemp -d)}
# Both may be given relative to where the script starts; it works from the work folder.
images=$(realpath -m "$images")
work=$(realpath -m "$work")
qemu=${QEMU:-qemu-system-x86_64}
rom=${UBOOT_ROM:-/usr/lib/u-boot/qemu-x86_64/u-boot.rom}
# U-Boot takes about 8 s to get through its boot delay, the disk scan and the three images under
# software emulation; the limit only stops a run that hangs.
limit=${QEMU_TIMEOUT:-180}

if ! command -v "$qemu" >/dev/null; then
  echo "SKIP: $qemu is not installed (Debian package qemu-system-x86)"
  exit 77
fi
if [[ ! -f $rom ]]; then
  echo "SKIP: $rom is not installed (Debian package u-boot-qemu)"
  exit 77
fi
for tool in mkimage mformat mcopy mpartition timeout; do
  command -v "$tool" >/dev/null || { echo "error: $tool is missing (tools/setup-debian.sh installs it)"; exit 1; }
done
files=("$images/uboot/PlatformStubDxe.efi" "$images/BoardHookDxe.efi" "$images/uboot/BoardHookProbe.efi")
for f in "${files[@]}"; do
  [[ -f $f ]] || { echo "error: $f is missing (build the images first)"; exit 1; }
done

mkdir -p "$work"
cd "$work"
rm -f disk.img boot.scr console.log

# Each image goes into memory cleared first: a load that fails then leaves nothing that bootefi
# could mistake for an image, instead of the previous one. bootefi is given the size as well, or
# this U-Boot (2023.01) reports a wrong status for the image.
cat > boot.cmd <<'SCRIPT'
echo "run: moving the PCI Express configuration window to 0x80000000"
pci write.l 0.0.0 60 80000001
echo "run: presetting 0:31.0 register 0x40 to 0 and register 0x44 to 0x05"
pci write.w 0.1f.0 40 0
pci write.b 0.1f.0 44 5
for image in PlatformStubDxe.efi BoardHookDxe.efi BoardHookProbe.efi; do
  echo "run: starting ${image}"
  mw.b ${kernel_addr_r} 0 0x200000
  setenv filesize 0
  load ${devtype} ${devnum}:${distro_bootpart} ${kernel_addr_r} ${image}
  bootefi ${kernel_addr_r}:${filesize}
done
echo "run: done"
reset
SCRIPT
mkimage -T script -A x86 -C none -d boot.cmd boot.scr >/dev/null

# An MBR with one FAT partition from 1 MiB on, made without root or loop devices.
truncate -s 16M disk.img
printf 'drive p: file="%s" partition=1\nmtools_skip_check=1\n' "$work/disk.img" > mtoolsrc
MTOOLSRC=$work/mtoolsrc mpartition -I p: 2>/dev/null
MTOOLSRC=$work/mtoolsrc mpartition -c -a -T 0x06 -b 2048 -l 30720 p: 2>/dev/null
mformat -i disk.img@@1M -T 30720 -h 64 -s 32 ::
mcopy -i disk.img@@1M boot.scr "${files[@]}" ::/

start=$SECONDS
status=0
timeout --kill-after=10 "$limit" "$qemu" -machine q35 -accel tcg -m 512 -smp 1 \
  -bios "$rom" -display none -monitor none -serial stdio -no-reboot -nic none \
  -drive file=disk.img,format=raw,if=virtio </dev/null >console.log 2>&1 || status=$?
tr -d '\r' < console.log > console.txt
echo "QEMU ran $((SECONDS - start)) s (exit status $status); console: $work/console.log"

grep -E '^(run|stub|probe):' console.txt || true
failed=0
if ((status == 124 || status == 137)); then
  echo "error: QEMU did not finish within $limit s"
  failed=1
elif ((status != 0)); then
  echo "error: QEMU exited with status $status"
  failed=1
fi
# U-Boot's own word on each image: a load or start failure of the stub or the driver shows here
# even when the probe never runs.
if grep -nE 'Application failed|Failed to load|Loading image failed|Unable to|Unknown command|not found|Error|ERROR' console.txt; then
  echo "error: U-Boot reported a failure (lines above)"
  failed=1
fi
if ! grep -q '^stub: PCD and CPU register access protocols installed' console.txt; then
  echo "error: the platform stub did not report its protocols installed"
  failed=1
fi
if ! grep -q '^probe: verdict PASS' console.txt; then
  echo "error: no PASS verdict from the probe"
  failed=1
fi
if ((failed)); then
  echo "---- console (last 60 lines) ----"
  tail -n 60 console.txt
  exit 1
fi
