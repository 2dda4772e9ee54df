#!/usr/bin/env bash
# A mutation run: breaks one rule of the hardware model or of the deliverables at a time, rebuilds,
# runs every suite and says which tests caught it. A mutant that no test catches shows a rule the
# tests do not hold. Each mutation is a sed script applied to a copy of the file in place; the file
# is put back afterwards (also on Ctrl-C), so nothing is left changed.
#
#   scripts/mutate.sh              every mutant
#   scripts/mutate.sh uart.iir     only the mutants whose names contain "uart.iir"
#   scripts/mutate.sh --list       the names only
#   scripts/mutate.sh --check      each mutant's change, without building; fails when one no longer
#                                  applies (scripts/test.sh runs it)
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
  # Each script must change the file, or the mutant is not the one its name says.
  local s n=0
  for s in "$@"; do
    n=$((n + 1))
    cp "$file" "$logs/before"
    sed -i -e "$s" "$file"
    if cmp -s "$file" "$logs/before"; then
      echo "$name: NOT APPLIED (sed script $n matched nothing in $file)"
      restore
      broken=$((broken + 1))
      return 0
    fi
  done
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
uarth=platform/pc/uart.h
pic=platform/pc/pic.cpp
pich=platform/pc/pic.h
pit=platform/pc/pit.cpp
pith=platform/pc/pit.h
parser=driver/input/receive.cpp
hardware=driver/hardware.cpp
state=driver/state.cpp
vregs=vxd/registers.cpp
vrecv=vxd/receive.cpp

# --- The 8250/16450 ---
mutant uart.iir.data-before-line-status $uarth \
  "$(swap 'if ((ier_ & IER_LINE_STATUS) && lsrErrors_) return IIR_LINE_STATUS;' 'if ((ier_ & IER_RECEIVED_DATA) && receiveCount_) return IIR_RECEIVED_DATA;')" \
  's/(ier_ \& IER_RECEIVED_DATA) \&\& iir_ != IIR_LINE_STATUS \&\& /(ier_ \& IER_RECEIVED_DATA) \&\& /'
mutant uart.iir.transmitter-before-data $uarth \
  "$(swap 'if ((ier_ & IER_RECEIVED_DATA) && receiveCount_) return IIR_RECEIVED_DATA;' 'if ((ier_ & IER_THR_EMPTY) && thrInterrupt_) return IIR_THR_EMPTY;')" \
  's/iir_ != IIR_RECEIVED_DATA) {/iir_ != IIR_RECEIVED_DATA \&\& iir_ != IIR_THR_EMPTY) {/'
mutant uart.iir.modem-before-transmitter $uarth \
  "$(swap 'if ((ier_ & IER_THR_EMPTY) && thrInterrupt_) return IIR_THR_EMPTY;' 'if ((ier_ & IER_MODEM_STATUS) && (msr_ & MSR_DELTAS)) return IIR_MODEM_STATUS;')"
mutant uart.iir.ier-not-consulted-for-data $uarth 's/if ((ier_ & IER_RECEIVED_DATA) && receiveCount_)/if (receiveCount_)/' \
  's/if ((ier_ \& IER_RECEIVED_DATA) \&\& iir_ != IIR_LINE_STATUS/if (iir_ != IIR_LINE_STATUS/'
mutant uart.iir-read-keeps-thre $uart 's/if (v == IIR_THR_EMPTY) {/if (false) {/'
mutant uart.thr-write-keeps-thre $uarth '/^    \[\[gnu::always_inline\]\] void hold(uint8_t value) {$/,/^    }$/ { /^ *thrInterrupt_ = false;$/d }'
mutant uart.thre-not-raised-when-holding-register-empties $uarth '/^    void startShift() {$/,/^    }$/ { /^ *thrInterrupt_ = true;$/d }'
mutant uart.ier-bit1-does-not-raise-thre-again $uart 's/if (!thrieWas && (ier_ & IER_THR_EMPTY) && !thrFull_) thrInterrupt_ = true;//'
mutant uart.ier-bit1-raises-thre-with-holding-register-full $uart 's/ && !thrFull_) thrInterrupt_ = true;/) thrInterrupt_ = true;/'
mutant uart.overrun-not-flagged $uart 's/lsrErrors_ |= LSR_OE;//'
mutant uart.overrun-keeps-the-old-byte $uart 's/receive_\[last < receiveDepth_ ? last : last - receiveDepth_\] = value;//'
mutant uart.lsr-read-keeps-errors $uart 's/^ *lsrErrors_ = 0;$//'
mutant uart.lsr-read-keeps-only-overrun $uart 's/^\( *\)lsrErrors_ = 0;$/\1lsrErrors_ \&= LSR_OE;/'
mutant uart.line-errors-not-taken $uart 's/lsrErrors_ |= errors & (LSR_PE | LSR_FE | LSR_BI);//'
mutant uart.msr-read-keeps-deltas $uart 's/^ *msr_ = 0;$//'
mutant uart.msr-trailing-edge-of-ri-is-leading $uart \
  's/if ((was & MSR_RI) && !(now & MSR_RI))/if (!(was \& MSR_RI) \&\& (now \& MSR_RI))/'
mutant uart.msr-dcd-delta-missing $uart 's/if (changed & MSR_DCD) delta |= MSR_DDCD;//'
mutant uart.out2-does-not-gate $uart 's/gateOpen_ = (mcr_ & (MCR_OUT2 | MCR_LOOP)) == MCR_OUT2;/gateOpen_ = !(mcr_ \& MCR_LOOP);/'
mutant uart.loopback-also-transmits $uart 's/    else if (line_)/    if (line_)/'
mutant uart.loopback-modem-outputs-set-no-deltas $uart 's/^            noteModemChange(linesWere, modemLines());$//'
mutant uart.loopback-sees-the-far-ends-lines $uart 's/if (!loopback()) return modemInputs_;/return modemInputs_;/'
mutant uart.scratch-on-an-8250 $uart 's/chip_ == UartChip::Ns16450 ? scratch_ : 0xFF/scratch_/' \
  's/if (chip_ == UartChip::Ns16450) scratch_ = value;/scratch_ = value;/'
mutant uart.ier-high-bits-read-back $uart 's/: (ier_ & IER_MASK);/: ier_;/' 's/ier_ = value & IER_MASK;/ier_ = value;/'
mutant uart.one-and-a-half-stop-bits-are-two $uart 's/bits += (data == 5) ? 1.5 : 2;/bits += 2;/'
mutant uart.parity-bit-not-timed $uart 's/((lcr_ & LCR_PARITY) ? 1 : 0)/0/'
mutant uart.word-length-not-applied $uart 's/dataMask_ = static_cast<uint8_t>(0xFF >> (3 - (lcr_ & LCR_WORD_LENGTH)));/dataMask_ = 0xFF;/'
mutant uart.rbr-read-leaves-data-ready $uarth 's/if (--receiveCount_ == 0) {/if (receiveCount_ > 1 \&\& --receiveCount_ == 0) {/'

# --- The 8259A pair ---
mutant pic.level-triggered $pich 's/unsigned requests = irr_ & /unsigned requests = (irr_ | lines_) \& /g'
mutant pic.a-line-driven-high-again-requests-again $pich 's/irr_ |= static_cast<uint8_t>(bit & ~lines_);/irr_ |= bit;/'
mutant pic.a-falling-line-keeps-its-request $pich '/void setLine/,/^    }$/ s/^            irr_ &= static_cast<uint8_t>(~bit);$//'
# A line in service holds only itself; after an acknowledge other requests may still be pending.
mutant pic.in-service-does-not-hold-lower-lines $pich \
  's/allowed_ = static_cast<uint8_t>(~imr_ & ((isr_ & -isr_) - 1u));/allowed_ = static_cast<uint8_t>(~imr_ \& ~isr_);/' \
  's/allowed_ = static_cast<uint8_t>(~imr_ & (bit - 1u));/allowed_ = static_cast<uint8_t>(~imr_ \& ~isr_);/' \
  's/^        pending_ = false;$/        pending_ = master_.interruptOutput();/'
mutant pic.in-service-holds-higher-lines-too $pich \
  's/allowed_ = static_cast<uint8_t>(~imr_ & ((isr_ & -isr_) - 1u));/allowed_ = static_cast<uint8_t>(isr_ ? 0 : ~imr_);/' \
  's/allowed_ = static_cast<uint8_t>(~imr_ & (bit - 1u));/allowed_ = 0;/'
mutant pic.mask-ignored $pich \
  's/allowed_ = static_cast<uint8_t>(~imr_ & ((isr_ & -isr_) - 1u));/allowed_ = static_cast<uint8_t>((isr_ \& -isr_) - 1u);/' \
  's/allowed_ = static_cast<uint8_t>(~imr_ & (bit - 1u));/allowed_ = static_cast<uint8_t>(bit - 1u);/' \
  's/uint8_t allowed_ = static_cast<uint8_t>(~imr_);/uint8_t allowed_ = 0xFF;/'
mutant pic.spurious-ir7-goes-in-service $pich 's/if (n < 0) return 7;/if (n < 0) {\n        isr_ |= 0x80;\n        return 7;\n    }/'
mutant pic.sngl-ignored $pic 's/initStep_ = single_ ? (expectIcw4_ ? 4 : 0) : 3;/initStep_ = 3;/'
mutant pic.non-specific-eoi-ends-the-lowest-line $pic 's/isr_ &= static_cast<uint8_t>(isr_ - 1);/isr_ \&= static_cast<uint8_t>(~(0x80u >> std::countl_zero(isr_)));/'
mutant pic.non-specific-eoi-ignored $pic 's/^        case OCW2_EOI:$/        case 0x00:/'
mutant pic.specific-eoi-ends-the-next-line $pic 's/(1u << (value & OCW2_LEVEL))/(1u << ((value + 1) \& OCW2_LEVEL))/'
mutant pic.specific-eoi-ignored $pic 's/^        case OCW2_SPECIFIC_EOI:$/        case 0x40:/'
mutant pic.slave-not-cascaded $pic 's/master_.setLine(PIC_CASCADE_LINE, slaveOutput_);//'
mutant pic.icw2-ignored $pic 's/vectorBase_ = value & ICW2_VECTOR;//'

# --- The 8254 and port 0x61 ---
mutant pit.control-word-leaves-output-high $pit 's/c.output = c.mode != 0;/c.output = true;/'
mutant pit.counting-starts-on-the-loading-edge $pit 's/c.startTick = ticksNow() + 1;/c.startTick = ticksNow();/'
mutant pit.terminal-count-one-early $pit 's/if (elapsed >= c.reload) c.output = true;/if (elapsed + 1 >= c.reload) c.output = true;/' \
  's/uint64_t end = c.startTick + c.pausedTicks + c.reload;/uint64_t end = c.startTick + c.pausedTicks + c.reload - 1;/'
mutant pit.count-zero-is-zero $pit 's/c.reload = count == 0 ? 65536 : count;/c.reload = count;/'
mutant pit.gate-low-does-not-pause $pit 's/            if (!gate) {/            if (false) {/' \
  's/if (n == 2 && !(portB_ & 1)) {/if (false) {/'
mutant pit.output-not-on-port-b-bit-5 $pith 's/if (channel2Output()) v |= PORTB_TIMER2_OUTPUT;/if (channel2Output()) v |= 0x40;/'
mutant pit.new-count-leaves-the-output-high $pit 's/if (c.mode == 0 && (c.access != 3 || !c.writeHigh)) c.output = false;//'
mutant pit.first-byte-does-not-stop-counting $pit 's/if (c.mode == 0) c.counting = false;/if (false) c.counting = false;/'
mutant pit.refresh-bit-does-not-toggle $pith 's/if ((scheduler_.now() \/ 15085) & 1) v |= PORTB_REFRESH;//'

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
mutant receive.drain-tests-the-wrong-lsr-bit $parser 's/} while ((lsr & LSR_DR) && count/} while ((lsr \& LSR_TEMT) \&\& count/'
mutant receive.overrun-does-not-break-the-stream $parser 's/if (s.receiveStatus\[i\] & LSR_OE) BreakInputStream();//'
mutant receive.line-status-not-read $parser 's/PortRead(s.lsrPort);  \/\/ acknowledges/\/\/ acknowledges/'

# --- OXALMID's hardware layer ---
mutant hardware.transmit-waits-for-the-shifter $hardware 's/PollPortByte(driverState.lsrPort, LSR_THRE, LSR_THRE,/PollPortByte(driverState.lsrPort, LSR_TEMT, LSR_TEMT,/' \
  's/if (lsr & LSR_THRE) {/if (lsr \& LSR_TEMT) {/'
mutant hardware.transmit-poll-drops-the-errors-it-reads $hardware 's/if (lsr & LSR_ERRORS) driverState.heldLineStatus |= static_cast<uint8_t>(lsr & LSR_ERRORS);//'
mutant hardware.enable-receive-leaves-out2 $hardware 's/PortRead(s.mcrPort) | MCR_OUT2/PortRead(s.mcrPort)/'
mutant hardware.disable-receive-leaves-out2 $hardware 's/PortRead(s.mcrPort) & ~MCR_OUT2/PortRead(s.mcrPort)/'
mutant hardware.no-master-eoi-for-the-slave $hardware 's/((OCW2_SPECIFIC_EOI | PIC_CASCADE_LINE) << 8) |/(0 << 8) |/'
mutant hardware.no-slave-eoi $hardware 's/^\( *\)OCW2_SPECIFIC_EOI | (s.portIrq & OCW2_LEVEL));/\10);/'
mutant hardware.eoi-names-the-wrong-line $hardware 's/(OCW2_SPECIFIC_EOI + s.portIrq) << 8/(OCW2_SPECIFIC_EOI + s.portIrq + 1) << 8/'
mutant hardware.eoi-at-the-slave-after-the-master $hardware \
  "$(swap '    if (eoi & 0xFF) PortWrite(PIC_SLAVE_COMMAND, static_cast<uint8_t>(eoi));' '    PortWrite(PIC_MASTER_COMMAND, static_cast<uint8_t>(eoi >> 8));')"

# --- OXALVXD's virtual UART ---
# Each entry of the IIR priority table (four to a line) changed to the next identification.
ids=(NO_INTERRUPT RECEIVED_DATA THR_EMPTY RECEIVED_DATA LINE_STATUS LINE_STATUS LINE_STATUS
  LINE_STATUS MODEM_STATUS RECEIVED_DATA THR_EMPTY RECEIVED_DATA LINE_STATUS LINE_STATUS
  LINE_STATUS LINE_STATUS)
table=$(grep -n '^const uint8_t IirPriorityTable' $vregs | cut -d: -f1)
for i in "${!ids[@]}"; do
  case "${ids[$i]}" in
    NO_INTERRUPT) to=MODEM_STATUS ;;
    MODEM_STATUS) to=THR_EMPTY ;;
    THR_EMPTY) to=RECEIVED_DATA ;;
    RECEIVED_DATA) to=LINE_STATUS ;;
    LINE_STATUS) to=RECEIVED_DATA ;;
  esac
  mutant "vxd.iir-priority-entry-$i-${ids[$i]}-to-$to" $vregs \
    "$((table + 1 + i / 4))s/IIR_[A-Z_]*/IIR_$to/$((i % 4 + 1))"
done
mutant vxd.iir-read-clears-every-reported-condition $vregs 's/    if (value == IIR_THR_EMPTY) {/    if (value != IIR_NO_INTERRUPT) {/'
mutant vxd.data-write-keeps-thre $vregs 's/if (!DivisorLatch(x)) x.PendingInterrupts &= static_cast<uint8_t>(~IER_THR_EMPTY);//'
mutant vxd.ier-without-forced-receive $vregs 's/static_cast<uint8_t>(value | IER_RECEIVED_DATA)/value/'
mutant vxd.mcr-without-forced-out2 $vregs 's/static_cast<uint8_t>(value | MCR_OUT2)/value/'
mutant vxd.dtr-drop-keeps-the-ring $vregs 's/if (!(value & MCR_DTR)) ResetRing/if (false) ResetRing/'
mutant vxd.lsr-read-keeps-errors $vregs 's/^    x.VirtualLsr &= LSR_DR;$//'
mutant vxd.lsr-hides-temt $vregs 's/uart &= LSR_TRANSMIT;/uart \&= LSR_THRE;/'
mutant vxd.msr-read-keeps-delta $vregs '/^uint8_t InMsr/,/^}/ s/    x.MsrDelta = 0;//'
mutant vxd.data-read-keeps-data-ready $vregs 's/        x.VirtualLsr &= static_cast<uint8_t>(~LSR_DR);//'
mutant vxd.lcr-dlab-not-honoured $vregs 's/return x.LcrShadow & LCR_DLAB;/return false;/'

# --- OXALVXD's interrupt virtualisation ---
mutant vxd.dispatch-modem-and-transmitter-swapped $vrecv 's/= {ModemStatusEvent, TransmitEmptyEvent,/= {TransmitEmptyEvent, ModemStatusEvent,/'
mutant vxd.virtual-irq-ignores-the-vms-out2 $vrecv 's/(x.McrShadow & MCR_OUT2)) {/true) {/'
mutant vxd.virtual-irq-ignores-dlab $vrecv 's/ && !(x.LcrShadow & LCR_DLAB) &&/ \&\&/'
mutant vxd.virtual-irq-ignores-the-vms-ier $vrecv 's/if ((x.PendingInterrupts & x.IerShadow) != 0 &&/if (x.PendingInterrupts != 0 \&\&/'
mutant vxd.virtual-irq-while-iret-pending $vrecv 's/if (!(VPICD_Get_Status(irq, owner) & VPICD_Stat_IRET_Pending))/if (true)/'
mutant vxd.request-kept-when-nothing-is-left $vrecv 's/} else if (VPICD_Get_Complete_Status(irq, owner) & VPICD_Stat_Virt_Dev_Req) {/} else if (false) {/'
mutant vxd.hardware-interrupt-claims-a-quiet-uart $vrecv 's/if (iir & IIR_NO_INTERRUPT) return IRQ_NOT_MINE;//'

if [ "$filter" != "--list" ] && [ "$filter" != "--check" ]; then
  echo "caught $caught, survived $survived, not applicable $broken"
fi
# A mutant whose change no longer applies tests nothing: the code it names has moved.
[ "$broken" -eq 0 ]
