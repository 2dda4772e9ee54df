#!/usr/bin/env bash
# A mutation run: breaks one rule of the hardware model or of the deliverables at a time, rebuilds,
# runs every suite and says which tests caught it. A mutant that no test catches shows a rule the
# tests do not hold. Each mutation is a sed script applied to a copy of the file in place; the file
# is put back afterwards (also on Ctrl-C), so nothing is left changed.
#
#   scripts/mutate.sh              every mutant
#   scripts/mutate.sh uart.iir     only the mutants whose names contain "uart.iir"
#   scripts/mutate.sh --list       the names only
#   scripts/mutate.sh --check      each mutant's change, without building
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

filter="${1:-}"
build="build-mutate"
jobs=$(nproc)
logs=$(mktemp -d)
backup=""
current=""

restore() {
  if [ -n "$current" ]; then
    cp "$backup" "$current"
    current=""
  fi
}
trap 'restore; exit 130' INT TERM
trap 'restore; rm -rf "$logs"' EXIT

if [ "$filter" != "--list" ] && [ "$filter" != "--check" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXAL_BENCHMARKS=OFF >/dev/null
  if ! cmake --build "$build" -j"$jobs" >"$logs/build" 2>&1; then
    echo "the unchanged tree does not build" >&2
    exit 1
  fi
  if ! ctest --test-dir "$build" -j"$jobs" >"$logs/test" 2>&1; then
    echo "the unchanged tree fails its tests" >&2
    exit 1
  fi
fi

caught=0
survived=0
broken=0
# mutant NAME FILE SED-SCRIPT [SED-SCRIPT...]
mutant() {
  local name=$1 file=$2
  shift 2
  case "$filter" in
    --list)
      echo "$name"
      return 0
      ;;
    --check) ;;
    *) case "$name" in *"$filter"*) ;; *) return 0 ;; esac ;;
  esac
  backup="$logs/original"
  cp "$file" "$backup"
  current=$file
  local args=()
  for s in "$@"; do args+=(-e "$s"); done
  sed -i "${args[@]}" "$file"
  if cmp -s "$file" "$backup"; then
    echo "$name: NOT APPLIED (the sed script matched nothing in $file)"
    restore
    broken=$((broken + 1))
    return 0
  fi
  if [ "$filter" = "--check" ]; then
    echo "== $name"
    diff "$backup" "$file"
    restore
    return 0
  fi
  if ! cmake --build "$build" -j"$jobs" >"$logs/build" 2>&1; then
    echo "$name: DOES NOT BUILD"
    restore
    broken=$((broken + 1))
    return 0
  fi
  ctest --test-dir "$build" -j"$jobs" --timeout 30 >"$logs/test" 2>&1
  restore
  local failed count
  failed=$(sed -n '/The following tests FAILED:/,$p' "$logs/test" | grep -E '^\s+[0-9]+ - ' |
    sed -E 's/^\s+[0-9]+ - ([^ ]+).*/\1/')
  if [ -n "$failed" ]; then
    count=$(echo "$failed" | wc -l)
    # The first three in the order of the suites: the model's own come first.
    echo "$name: caught by $count: $(echo "$failed" | head -3 | tr '\n' ' ')$([ "$count" -gt 3 ] && echo ...)"
    caught=$((caught + 1))
  else
    echo "$name: SURVIVED"
    survived=$((survived + 1))
  fi
}

# A sed script that swaps the two lines of a file holding the two (fixed) strings.
swap() {
  local a b ra rb
  a=$(printf '%s' "$1" | sed 's/[]\/$*.^[]/\\&/g')
  b=$(printf '%s' "$2" | sed 's/[]\/$*.^[]/\\&/g')
  ra=$(printf '%s' "$1" | sed 's/[\/&]/\\&/g')
  rb=$(printf '%s' "$2" | sed 's/[\/&]/\\&/g')
  printf 's/%s/@@SWAP@@/; s/%s/%s/; s/@@SWAP@@/%s/' "$a" "$b" "$ra" "$rb"
}

uart=platform/pc/uart.cpp
pic=platform/pc/pic.cpp
pit=platform/pc/pit.cpp
parser=driver/input/receive.cpp
hardware=driver/hardware.cpp
state=driver/state.cpp
vregs=vxd/registers.cpp
vrecv=vxd/receive.cpp

# --- The 8250/16450 ---
mutant uart.iir.data-before-line-status $uart \
  "$(swap 'if ((ier_ & 0x04) && lsrErrors_) return 0x06;' 'if ((ier_ & 0x01) && receiveCount_) return 0x04;')"
mutant uart.iir.transmitter-before-data $uart \
  "$(swap 'if ((ier_ & 0x01) && receiveCount_) return 0x04;' 'if ((ier_ & 0x02) && thrInterrupt_) return 0x02;')"
mutant uart.iir.modem-before-transmitter $uart \
  "$(swap 'if ((ier_ & 0x02) && thrInterrupt_) return 0x02;' 'if ((ier_ & 0x08) && (msr_ & 0x0F)) return 0x00;')"
mutant uart.iir.ier-not-consulted-for-data $uart 's/if ((ier_ & 0x01) && receiveCount_)/if (receiveCount_)/'
mutant uart.iir-read-keeps-thre $uart 's/if (v == 0x02) {/if (false) {/'
mutant uart.thr-write-keeps-thre $uart '/^void Uart::write/,/^}/ { /^ *thrInterrupt_ = false;$/d }'
mutant uart.thre-not-raised-when-holding-register-empties $uart '/^    thrInterrupt_ = true;$/d'
mutant uart.ier-bit1-does-not-raise-thre-again $uart 's/if (!thrieWas && (ier_ & 0x02) && !thrFull_) thrInterrupt_ = true;//'
mutant uart.ier-bit1-raises-thre-with-holding-register-full $uart 's/ && !thrFull_) thrInterrupt_ = true;/) thrInterrupt_ = true;/'
mutant uart.overrun-not-flagged $uart 's/lsrErrors_ |= LSR_OE;//'
mutant uart.overrun-keeps-the-old-byte $uart 's/receive_\[last\] = value;//'
mutant uart.lsr-read-keeps-errors $uart 's/^ *lsrErrors_ = 0;$//'
mutant uart.lsr-read-keeps-only-overrun $uart 's/^\( *\)lsrErrors_ = 0;$/\1lsrErrors_ \&= LSR_OE;/'
mutant uart.line-errors-not-taken $uart 's/lsrErrors_ |= errors & (LSR_PE | LSR_FE | LSR_BI);//'
mutant uart.msr-read-keeps-deltas $uart 's/^ *msr_ = 0;$//'
mutant uart.msr-trailing-edge-of-ri-is-leading $uart \
  's/if ((was & 0x40) && !(now & 0x40))/if (!(was \& 0x40) \&\& (now \& 0x40))/'
mutant uart.msr-dcd-delta-missing $uart 's/if (changed & 0x80) delta |= 0x08;//'
mutant uart.out2-does-not-gate $uart 's/ && (mcr_ & 0x08) && !(mcr_ & 0x10)/ \&\& !(mcr_ \& 0x10)/'
mutant uart.loopback-also-transmits $uart 's/    else if (onTransmit)/    if (onTransmit)/'
mutant uart.loopback-modem-outputs-set-no-deltas $uart 's/^            noteModemChange(linesWere, modemLines());$//'
mutant uart.loopback-sees-the-far-ends-lines $uart 's/if (!loopback()) return modemInputs_;/return modemInputs_;/'
mutant uart.scratch-on-an-8250 $uart 's/chip_ == UartChip::Ns16450 ? scratch_ : 0xFF/scratch_/' \
  's/if (chip_ == UartChip::Ns16450) scratch_ = value;/scratch_ = value;/'
mutant uart.ier-high-bits-read-back $uart 's/v = dlab ? static_cast<uint8_t>(divisor_ >> 8) : (ier_ & 0x0F);/v = dlab ? static_cast<uint8_t>(divisor_ >> 8) : ier_;/' \
  's/ier_ = value & 0x0F;/ier_ = value;/'
mutant uart.one-and-a-half-stop-bits-are-two $uart 's/bits += (data == 5) ? 1.5 : 2;/bits += 2;/'
mutant uart.parity-bit-not-timed $uart 's/((lcr_ & 0x08) ? 1 : 0)/0/'
mutant uart.word-length-not-applied $uart 's/value &= static_cast<uint8_t>(0xFF >> (3 - (lcr_ & 3)));//'
mutant uart.rbr-read-leaves-data-ready $uart 's/                --receiveCount_;/                if (receiveCount_ > 1) --receiveCount_;/'

# --- The 8259A pair ---
mutant pic.level-triggered $pic 's/unsigned requests = irr_ & /unsigned requests = (irr_ | lines_) \& /'
mutant pic.a-line-driven-high-again-requests-again $pic 's/if (!was) irr_ |= bit;/irr_ |= bit;/'
mutant pic.a-falling-line-keeps-its-request $pic '/^void Pic8259::setLine/,/^}/ s/^        irr_ &= static_cast<uint8_t>(~bit);$//'
mutant pic.in-service-does-not-hold-lower-lines $pic 's/if (isr_ & ((2u << n) - 1)) return -1;/if (isr_ \& (1u << n)) return -1;/'
mutant pic.in-service-holds-higher-lines-too $pic 's/if (isr_ & ((2u << n) - 1)) return -1;/if (isr_) return -1;/'
mutant pic.mask-ignored $pic 's/unsigned requests = irr_ & static_cast<uint8_t>(~imr_);/unsigned requests = irr_;/'
mutant pic.spurious-ir7-goes-in-service $pic 's/if (n < 0) return 7;/if (n < 0) {\n        isr_ |= 0x80;\n        return 7;\n    }/'
mutant pic.sngl-ignored $pic 's/initStep_ = single_ ? (expectIcw4_ ? 4 : 0) : 3;/initStep_ = 3;/'
mutant pic.non-specific-eoi-ends-the-lowest-line $pic '/case 0x20:/,/break;/ s/for (int n = 0; n < 8; ++n)/for (int n = 7; n >= 0; --n)/'
mutant pic.non-specific-eoi-ignored $pic 's/case 0x20:    \/\//case 0x00:    \/\//'
mutant pic.specific-eoi-ends-the-next-line $pic 's/isr_ &= static_cast<uint8_t>(~(1u << (value & 7)));/isr_ \&= static_cast<uint8_t>(~(1u << ((value + 1) \& 7)));/'
mutant pic.specific-eoi-ignored $pic 's/case 0x60:/case 0x40:/'
mutant pic.slave-not-cascaded $pic 's/master_.setLine(2, slave_.interruptOutput());//'
mutant pic.icw2-ignored $pic 's/vectorBase_ = value & 0xF8;//'

# --- The 8254 and port 0x61 ---
mutant pit.control-word-leaves-output-high $pit 's/c.output = c.mode != 0;/c.output = true;/'
mutant pit.counting-starts-on-the-loading-edge $pit 's/c.startTick = ticksNow() + 1;/c.startTick = ticksNow();/'
mutant pit.terminal-count-one-early $pit 's/if (elapsed >= c.reload) c.output = true;/if (elapsed + 1 >= c.reload) c.output = true;/'
mutant pit.count-zero-is-zero $pit 's/c.reload = count == 0 ? 65536 : count;/c.reload = count;/'
mutant pit.gate-low-does-not-pause $pit 's/            if (!gate) {/            if (false) {/' \
  's/if (n == 2 && !(portB_ & 1)) {/if (false) {/'
mutant pit.output-not-on-port-b-bit-5 $pit 's/if (channel2Output()) v |= 0x20;/if (channel2Output()) v |= 0x40;/'
mutant pit.new-count-leaves-the-output-high $pit 's/if (c.mode == 0 && (c.access != 3 || !c.writeHigh)) c.output = false;//'
mutant pit.first-byte-does-not-stop-counting $pit 's/if (c.mode == 0) c.counting = false;/if (false) c.counting = false;/'
mutant pit.refresh-bit-does-not-toggle $pit 's/if ((scheduler_.now() \/ 15085) & 1) v |= 0x10;//'

# --- OXALMID's parser and receive handler ---
# Each entry of the table of status data counts changed to a neighbouring class.
table='-2, 1, 2, 1, -1, -1, 0, -3, 0, -1, 0, 0, 0, -1, -4, -4'
read -ra entries <<<"${table//,/}"
for i in "${!entries[@]}"; do
  case "${entries[$i]}" in
    -2 | -3 | -4 | -1) to=0 ;;
    0) to=-1 ;;
    1) to=2 ;;
    2) to=1 ;;
  esac
  changed=("${entries[@]}")
  changed[i]=$to
  joined=$(
    IFS=,
    echo "${changed[*]}"
  )
  new=${joined//,/, }
  mutant "$(printf 'driver.message-length-0xF%X-%s-to-%s' "$i" "${entries[$i]}" "$to")" $state \
    "s/{$table}/{$new}/"
done
mutant parser.channel-pressure-takes-two-bytes $parser 's/if (status >= 0xC0 && status <= 0xDF) return 1;/if (status >= 0xC0 \&\& status <= 0xCF) return 1;/'
mutant parser.status-does-not-end-sysex $parser 's/if (b < 0xF8 && p.parserState == kSysExData) StoreSysExByte(0xF7);//'
mutant parser.real-time-ends-sysex $parser 's/if (b < 0xF8 && p.parserState == kSysExData)/if (p.parserState == kSysExData)/'
mutant parser.real-time-abandons-the-message $parser 's|// Real-time bytes leave the message they interrupt untouched.|p.parserState = 0;|'
mutant parser.no-running-status $parser 's/p.parserState = StatusCount(p.shortMessage\[0\]);/p.parserState = 0;/'
mutant parser.new-status-keeps-old-data $parser 's/^    p.shortMessage\[1\] = 0;$//'
mutant parser.undefined-status-resets-the-parser $parser \
  's/if (InputIsStarted()) NotifyInputClient(MIM_ERROR, b, InputTimeStamp());/if (InputIsStarted()) NotifyInputClient(MIM_ERROR, b, InputTimeStamp());\n        p.parserState = 0;/'
mutant parser.data-after-end-of-exclusive-stored $parser 's/^        case kAfterSysEx:$//' \
  's/^        case kSysExData:$/        case kSysExData:\n        case kAfterSysEx:/'
mutant parser.data-with-no-status-stored $parser '/^        case 0:$/d' \
  's/^        case kSysExData:$/        case kSysExData:\n        case 0:/'
mutant parser.full-buffer-not-returned $parser 's/ || h->dwBytesRecorded == h->dwBufferLength//'
mutant parser.end-of-exclusive-does-not-return-the-buffer $parser 's/if (value == 0xF7 || h->dwBytesRecorded/if (h->dwBytesRecorded/'
mutant parser.huge-pointer-stays-in-its-segment $parser 's/SelectorOf(h->lpData) + (linear >> 16) \* GetAhIncr()/SelectorOf(h->lpData)/'
mutant parser.sysex-stored-while-stopped $parser 's/    if (!InputIsStarted()) return;$//'
mutant receive.drain-stops-at-63 $parser 's/count < sizeof s.receiveScratch/count < sizeof s.receiveScratch - 1/'
mutant receive.drain-tests-the-wrong-lsr-bit $parser 's/} while ((lsr & LINE_DATA_READY) && count/} while ((lsr \& 0x40) \&\& count/'
mutant receive.overrun-does-not-break-the-stream $parser 's/if (s.receiveStatus\[i\] & LINE_OVERRUN) BreakInputStream();//'
mutant receive.line-status-not-read $parser 's/PortRead(s.lsrPort);  \/\/ acknowledges/\/\/ acknowledges/'

# --- OXALMID's hardware layer ---
mutant hardware.transmit-waits-for-the-shifter $hardware 's/PollPortByte(driverState.lsrPort, LINE_THR_EMPTY, LINE_THR_EMPTY,/PollPortByte(driverState.lsrPort, 0x40, 0x40,/' \
  's/if (lsr & LINE_THR_EMPTY) {/if (lsr \& 0x40) {/'
mutant hardware.transmit-poll-drops-the-errors-it-reads $hardware 's/driverState.heldLineStatus |= static_cast<uint8_t>(lsr & LINE_RECEIVE_ERRORS);/{}/'
mutant hardware.enable-receive-leaves-out2 $hardware 's/PortRead(s.mcrPort) | 0x08/PortRead(s.mcrPort)/'
mutant hardware.disable-receive-leaves-out2 $hardware 's/PortRead(s.mcrPort) & ~0x08/PortRead(s.mcrPort)/'
mutant hardware.no-master-eoi-for-the-slave $hardware 's/0x6260 | (s.portIrq & 7)/0x0060 | (s.portIrq \& 7)/'
mutant hardware.no-slave-eoi $hardware 's/0x6260 | (s.portIrq & 7)/0x6200/'
mutant hardware.eoi-names-the-wrong-line $hardware 's/(0x60 + s.portIrq) << 8/(0x61 + s.portIrq) << 8/'
mutant hardware.eoi-at-the-slave-after-the-master $hardware \
  "$(swap '    if (eoi & 0xFF) PortWrite(0xA0, static_cast<uint8_t>(eoi));' '    PortWrite(0x20, static_cast<uint8_t>(eoi >> 8));')"

# --- OXALVXD's virtual UART ---
# Each entry of the IIR priority table changed to the next identification.
ids=(0x01 0x04 0x02 0x04 0x06 0x06 0x06 0x06 0x00 0x04 0x02 0x04 0x06 0x06 0x06 0x06)
hex='0x[0-9A-F][0-9A-F]'
for i in "${!ids[@]}"; do
  case "${ids[$i]}" in
    0x01) to=0x00 ;;
    0x00) to=0x02 ;;
    0x02) to=0x04 ;;
    0x04) to=0x06 ;;
    0x06) to=0x04 ;;
  esac
  col=$((i % 8))
  if [ "$i" -lt 8 ]; then
    script="s/^\\(const uint8_t IirPriorityTable\\[16\\] = {\\($hex, \\)\\{$col\\}\\)$hex/\\1$to/"
  else
    script="s/^\\( *\\($hex, \\)\\{$col\\}\\)$hex\\(.*};\\)$/\\1$to\\3/"
  fi
  mutant "$(printf 'vxd.iir-priority-entry-%d-%s-to-%s' "$i" "${ids[$i]}" "$to")" $vregs "$script"
done
mutant vxd.iir-read-clears-every-reported-condition $vregs 's/    if (value == 0x02) {/    if (value != 0x01) {/'
mutant vxd.data-write-keeps-thre $vregs 's/if (!DivisorLatch(x)) x.PendingInterrupts &= static_cast<uint8_t>(~PENDING_TRANSMIT_EMPTY);//'
mutant vxd.ier-without-forced-receive $vregs 's/static_cast<uint8_t>(value | 0x01)/value/'
mutant vxd.mcr-without-forced-out2 $vregs 's/static_cast<uint8_t>(value | 0x08)/value/'
mutant vxd.dtr-drop-keeps-the-ring $vregs 's/if (!(value & 0x01)) ResetRing/if (false) ResetRing/'
mutant vxd.lsr-read-keeps-errors $vregs 's/    x.VirtualLsr &= LSR_DATA_READY;//'
mutant vxd.lsr-hides-temt $vregs 's/uart &= 0x60;/uart \&= 0x20;/'
mutant vxd.msr-read-keeps-delta $vregs '/^uint8_t InMsr/,/^}/ s/    x.MsrDelta = 0;//'
mutant vxd.data-read-keeps-data-ready $vregs 's/        x.VirtualLsr &= static_cast<uint8_t>(~LSR_DATA_READY);//'
mutant vxd.lcr-dlab-not-honoured $vregs 's/return x.LcrShadow & 0x80;/return false;/'

# --- OXALVXD's interrupt virtualisation ---
mutant vxd.dispatch-modem-and-transmitter-swapped $vrecv 's/= {ModemStatusEvent, TransmitEmptyEvent,/= {TransmitEmptyEvent, ModemStatusEvent,/'
mutant vxd.virtual-irq-ignores-the-vms-out2 $vrecv 's/ && (x.McrShadow & 0x08)) {/) {/'
mutant vxd.virtual-irq-ignores-dlab $vrecv 's/ && !(x.LcrShadow & 0x80)//'
mutant vxd.virtual-irq-ignores-the-vms-ier $vrecv 's/if ((x.PendingInterrupts & x.IerShadow) != 0 &&/if (x.PendingInterrupts != 0 \&\&/'
mutant vxd.virtual-irq-while-iret-pending $vrecv 's/if (!(VPICD_Get_Status(irq, owner) & VPICD_Stat_IRET_Pending))/if (true)/'
mutant vxd.request-kept-when-nothing-is-left $vrecv 's/} else if (VPICD_Get_Complete_Status(irq, owner) & VPICD_Stat_Virt_Dev_Req) {/} else if (false) {/'
mutant vxd.hardware-interrupt-claims-a-quiet-uart $vrecv 's/if (iir & 0x01) return IRQ_NOT_MINE;//'

if [ "$filter" != "--list" ] && [ "$filter" != "--check" ]; then
  echo "caught $caught, survived $survived, not applicable $broken"
fi
