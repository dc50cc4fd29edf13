# What the math libraries under PyTorch may use, fixed for every script that
# trains or exports with it: recipe.sh sources this file, and so do the
# recognition scripts that take other arguments (run_views.sh,
# eval_checkpoint.sh, make_package.sh). A PyTorch script run by hand gives
# the recipe's numbers only with these settings in its environment:
#
#   . tools/models/common/math_libs.sh; /usr/bin/python3 tools/models/...
#
# The committed models were made with Debian's python3-torch 1.13.1+dfsg-4
# and the libdnnl2 2.6.3 it links. With them, one epoch of the liveness
# training or 20 steps of the detector's or the recognition network's give
# other weights when one of these is changed (tools/README.md, "The same
# bytes on another CPU").

# oneDNN, PyTorch's convolutions (ONEDNN_ and the older DNNL_ prefix are both
# read by 2.6.3): nothing above AVX-512 with bf16. On a CPU with AMX (Intel
# Xeon since Sapphire Rapids) oneDNN would run the bf16 convolutions on the
# AMX tiles, which sum in another order. A cap only lowers: AVX-512 CPUs
# without bf16 keep their own kernels (the same liveness and detector
# weights under emulation, other recognition weights), and a CPU without
# AVX-512 never reaches oneDNN for bf16 at all.
export ONEDNN_MAX_CPU_ISA=AVX512_CORE_BF16
unset DNNL_MAX_CPU_ISA

# ATen's own vector kernels (batch norm, reductions, the optimiser): AVX2,
# what PyTorch 1.13 picks on every CPU with AVX2 and FMA unless told
# otherwise; avx512 or default sum in another order.
export ATEN_CPU_CAPABILITY=avx2

# BLAS (PyTorch's float32 matrix products, numpy's, LAPACK): Debian's
# OpenBLAS, pthread build, whatever libblas.so.3 points to; its Haswell
# kernels (what OpenBLAS 0.3.21 picks on the AMD Zen 5 that made the
# committed files again, and runs on any CPU with AVX2) and 4 threads, or
# MATH_BLAS_THREADS when the sourcing script set it first (the landmark
# recipe: its THREADS). OpenBLAS takes no more threads than the run has
# cores, so a run on fewer cores gets fewer. Reference BLAS, the AVX-512
# (SkylakeX) kernels, or 1 or 2 threads give other recognition weights; the
# other recipes' bytes do not depend on the BLAS. Without the package
# (libopenblas0-pthread) libblas.so.3 stays what it is. MATH_BLAS names what
# the run gets, threads included (recipe.sh puts it on the log's first line).
MATH_BLAS_THREADS=${MATH_BLAS_THREADS:-4}
OPENBLAS_DIR=/usr/lib/x86_64-linux-gnu/openblas-pthread
if [ -e "$OPENBLAS_DIR/libblas.so.3" ]; then
  export LD_LIBRARY_PATH=$OPENBLAS_DIR${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  MATH_BLAS="OpenBLAS, Haswell kernels, $MATH_BLAS_THREADS threads"
  [ "$(nproc)" -ge "$MATH_BLAS_THREADS" ] ||
    MATH_BLAS="OpenBLAS, Haswell kernels, $(nproc) threads ($MATH_BLAS_THREADS asked, $(nproc) cores)"
else
  MATH_BLAS=$(readlink -f /usr/lib/x86_64-linux-gnu/libblas.so.3)
  case $MATH_BLAS in
    */blas/libblas.so.*) MATH_BLAS="reference BLAS $MATH_BLAS, 1 thread" ;;
    *) MATH_BLAS="$MATH_BLAS, OPENBLAS_NUM_THREADS=$MATH_BLAS_THREADS" ;;
  esac
  MATH_BLAS="$MATH_BLAS (no OpenBLAS: other bytes where BLAS counts)"
fi
export OPENBLAS_CORETYPE=Haswell OPENBLAS_NUM_THREADS=$MATH_BLAS_THREADS
