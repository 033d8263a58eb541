# Sourced by the fuzz scripts: builds one libFuzzer program with clang.
#
#   fuzz_build BINARY [COMPILE-ARG...] -- SOURCE... [-- LINK-ARG...]
#
# Each source is compiled on its own so that the compiler cache (when test.sh
# set one up) serves a rerun or a clone in another folder; the link is redone.
# clang 14 with libstdc++ 12 shows std::expected only when it sees the C++20
# concepts level that libstdc++ checks for.
fuzz_build() {
  local bin="$1"
  shift
  local flags=() sources=() links=()
  while (($#)) && [[ "$1" != -- ]]; do flags+=("$1"); shift; done
  (($#)) && shift
  while (($#)) && [[ "$1" != -- ]]; do sources+=("$1"); shift; done
  (($#)) && shift
  links=("$@")
  local common=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined
    -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    # Paths relative to the checkout (the callers run from its root), so that a
    # clone that takes these units from the compiler cache names its own sources.
    "-ffile-prefix-map=$PWD=.")
  local compile=("$cxx")
  if [[ -n "${CCACHE_DIR:-}" ]] && command -v ccache >/dev/null 2>&1; then
    compile=(ccache "$cxx")
  fi
  local objdir="$bin.objects" objects=() src obj
  mkdir -p "$objdir"
  for src in "${sources[@]}"; do
    obj="$objdir/${src//\//_}.o"
    "${compile[@]}" "${common[@]}" "${flags[@]}" -c "$src" -o "$obj"
    objects+=("$obj")
  done
  "$cxx" "${common[@]}" "${objects[@]}" "${links[@]}" -o "$bin"
}
