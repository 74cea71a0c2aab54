#!/usr/bin/env python3
"""Writes the demo's server fixture: two replicas of one cluster, a handful of
typical queries and the profiler samples they would leave in system.trace_log
(all four trace types), as the emulator's fixture file.

Deterministic: the same fixture comes out on every run.
    python3 emberscope/demo/make_fixture.py > emberscope/demo/fixture.tsv
"""
import random

rng = random.Random(20240314)
SRC = "/build/src/"

def f(sym, path, line):
    return f"{sym}#{path}:{line}"

# Outermost frames first; reversed when written (the fixture wants innermost first).
THREAD = [
    f("clone", "./misc/../sysdeps/unix/sysv/linux/x86_64/clone.S", 95),
    f("start_thread", "./nptl/pthread_create.c", 442),
    f("void* std::__1::__thread_proxy[abi:v15000]<std::__1::tuple<std::__1::unique_ptr<std::__1::__thread_struct>, void ThreadPoolImpl<std::__1::thread>::scheduleImpl<void>(std::__1::function<void ()>, long, std::__1::optional<unsigned long>, bool)::'lambda0'()>>(void*)",
      "/build/contrib/llvm-project/libcxx/include/thread", 284),
    f("ThreadPoolImpl<std::__1::thread>::worker(std::__1::__list_iterator<std::__1::thread, void*>)", SRC + "Common/ThreadPool.cpp", 416),
    f("ThreadPoolImpl<ThreadFromGlobalPoolImpl<false>>::worker(std::__1::__list_iterator<ThreadFromGlobalPoolImpl<false>, void*>)", SRC + "Common/ThreadPool.cpp", 416),
]
EXECUTOR = [
    f("DB::PipelineExecutor::executeImpl(unsigned long)", SRC + "Processors/Executors/PipelineExecutor.cpp", 343),
    f("DB::PipelineExecutor::executeStepImpl(unsigned long, std::__1::atomic<bool>*)", SRC + "Processors/Executors/PipelineExecutor.cpp", 229),
    f("DB::ExecutionThreadContext::executeTask()", SRC + "Processors/Executors/ExecutionThreadContext.cpp", 95),
]
HANDLER = [
    f("clone", "./misc/../sysdeps/unix/sysv/linux/x86_64/clone.S", 95),
    f("start_thread", "./nptl/pthread_create.c", 442),
    f("Poco::ThreadImpl::runnableEntry(void*)", "/build/base/poco/Foundation/src/Thread_POSIX.cpp", 335),
    f("Poco::PooledThread::run()", "/build/base/poco/Foundation/src/ThreadPool.cpp", 188),
    f("Poco::Net::TCPServerDispatcher::run()", "/build/base/poco/Net/src/TCPServerDispatcher.cpp", 115),
    f("DB::HTTPServerConnection::run()", SRC + "Server/HTTP/HTTPServerConnection.cpp", 68),
    f("DB::HTTPHandler::handleRequest(DB::HTTPServerRequest&, DB::HTTPServerResponse&)", SRC + "Server/HTTPHandler.cpp", 1074),
    f("DB::HTTPHandler::processQuery(DB::HTTPServerRequest&, DB::HTMLForm&, DB::HTTPServerResponse&, DB::HTTPHandler::Output&, std::__1::optional<DB::CurrentThread::QueryScope>&)", SRC + "Server/HTTPHandler.cpp", 835),
    f("DB::executeQuery(DB::ReadBuffer&, DB::WriteBuffer&, bool, std::__1::shared_ptr<DB::Context>, std::__1::function<void (DB::QueryResultDetails const&)>, std::__1::optional<DB::FormatSettings> const&)", SRC + "Interpreters/executeQuery.cpp", 1304),
]
TRACKER = [
    f("CurrentMemoryTracker::alloc(long)", SRC + "Common/CurrentMemoryTracker.cpp", 71),
    f("MemoryTracker::allocImpl(long, bool, MemoryTracker*, double)", SRC + "Common/MemoryTracker.cpp", 283),
]
FREE_TRACKER = [
    f("CurrentMemoryTracker::free(long)", SRC + "Common/CurrentMemoryTracker.cpp", 109),
    f("MemoryTracker::free(long, double)", SRC + "Common/MemoryTracker.cpp", 489),
]

READ_MERGETREE = [
    f("DB::ISource::work()", SRC + "Processors/ISource.cpp", 68),
    f("DB::ISource::tryGenerate()", SRC + "Processors/ISource.cpp", 118),
    f("DB::MergeTreeSource::tryGenerate()", SRC + "Storages/MergeTree/MergeTreeSource.cpp", 181),
    f("DB::MergeTreeSelectAlgorithm::read()", SRC + "Storages/MergeTree/MergeTreeSelectAlgorithm.cpp", 166),
    f("DB::MergeTreeSelectAlgorithm::readFromPartImpl()", SRC + "Storages/MergeTree/MergeTreeSelectAlgorithm.cpp", 287),
    f("DB::MergeTreeRangeReader::read(unsigned long, DB::MarkRanges&)", SRC + "Storages/MergeTree/MergeTreeRangeReader.cpp", 1031),
    f("DB::MergeTreeRangeReader::startReadingChain(unsigned long, DB::MarkRanges&)", SRC + "Storages/MergeTree/MergeTreeRangeReader.cpp", 1224),
    f("DB::MergeTreeReaderWide::readRows(unsigned long, unsigned long, bool, unsigned long, std::__1::vector<COW<DB::IColumn>::immutable_ptr<DB::IColumn>>&)", SRC + "Storages/MergeTree/MergeTreeReaderWide.cpp", 148),
    f("DB::MergeTreeReaderWide::readData(DB::NameAndTypePair const&, std::__1::shared_ptr<DB::ISerialization const> const&, COW<DB::IColumn>::immutable_ptr<DB::IColumn>&, unsigned long, bool, unsigned long, std::__1::unordered_map<std::__1::basic_string<char>, COW<DB::IColumn>::immutable_ptr<DB::IColumn>>&, bool)", SRC + "Storages/MergeTree/MergeTreeReaderWide.cpp", 325),
]
DESERIALIZE = {
    "string": [f("DB::SerializationString::deserializeBinaryBulk(DB::IColumn&, DB::ReadBuffer&, unsigned long, double) const", SRC + "DataTypes/Serializations/SerializationString.cpp", 249),
               f("void DB::deserializeBinarySSE2<4>(DB::PODArray<char8_t, 4096ul, Allocator<false, false>, 63ul, 64ul>&, DB::PODArray<unsigned long, 4096ul, Allocator<false, false>, 63ul, 64ul>&, DB::ReadBuffer&, unsigned long)", SRC + "DataTypes/Serializations/SerializationString.cpp", 200)],
    "number": [f("DB::SerializationNumber<unsigned long>::deserializeBinaryBulk(DB::IColumn&, DB::ReadBuffer&, unsigned long, double) const", SRC + "DataTypes/Serializations/SerializationNumber.cpp", 148),
               f("DB::ReadBuffer::readBig(char*, unsigned long)", SRC + "IO/ReadBuffer.h", 205)],
}
DECOMPRESS = [
    f("DB::CompressedReadBufferFromFile::nextImpl()", SRC + "Compression/CompressedReadBufferFromFile.cpp", 53),
    f("DB::CompressedReadBufferBase::decompress(DB::BufferBase::Buffer&, unsigned long, unsigned long)", SRC + "Compression/CompressedReadBufferBase.cpp", 287),
    f("DB::ICompressionCodec::decompress(char const*, unsigned int, char*) const", SRC + "Compression/ICompressionCodec.cpp", 105),
    f("DB::CompressionCodecLZ4::doDecompressData(char const*, unsigned int, char*, unsigned int) const", SRC + "Compression/CompressionCodecLZ4.cpp", 133),
    f("LZ4::decompress(char const*, char*, unsigned long, unsigned long, LZ4::PerformanceStatistics&)", SRC + "Compression/LZ4_decompress_faster.cpp", 619),
]
PREAD = [
    f("DB::ReadBufferFromFileDescriptor::nextImpl()", SRC + "IO/ReadBufferFromFileDescriptor.cpp", 63),
    f("pread64", "./io/../sysdeps/unix/sysv/linux/pread64.c", 25),
]
FILTER_MATCH = [
    f("DB::FilterTransform::transform(DB::Chunk&)", SRC + "Processors/Transforms/FilterTransform.cpp", 196),
    f("DB::ExpressionActions::execute(DB::Block&, unsigned long&, bool) const", SRC + "Interpreters/ExpressionActions.cpp", 726),
    f("DB::IExecutableFunction::execute(std::__1::vector<DB::ColumnWithTypeAndName> const&, std::__1::shared_ptr<DB::IDataType const> const&, unsigned long, bool) const", SRC + "Functions/IFunction.cpp", 302),
    f("DB::FunctionsStringSearch<DB::MatchImpl<DB::NameMatch, false, false>>::executeImpl(std::__1::vector<DB::ColumnWithTypeAndName> const&, std::__1::shared_ptr<DB::IDataType const> const&, unsigned long) const", SRC + "Functions/FunctionsStringSearch.h", 142),
    f("DB::MatchImpl<DB::NameMatch, false, false>::vectorConstant(DB::PODArray<char8_t, 4096ul, Allocator<false, false>, 63ul, 64ul> const&, DB::PODArray<unsigned long, 4096ul, Allocator<false, false>, 63ul, 64ul> const&, std::__1::basic_string<char> const&, COW<DB::IColumn>::immutable_ptr<DB::IColumn>, DB::PODArray<char8_t, 4096ul, Allocator<false, false>, 63ul, 64ul>&, DB::PODArray<char8_t, 4096ul, Allocator<false, false>, 63ul, 64ul>*)", SRC + "Functions/MatchImpl.h", 230),
    f("re2_st::RE2::Match(re2_st::StringPiece const&, unsigned long, unsigned long, re2_st::RE2::Anchor, re2_st::StringPiece*, int) const", "/build/contrib/re2/re2/re2.cc", 766),
    f("re2_st::DFA::InlinedSearchLoop(re2_st::DFA::SearchParams*)", "/build/contrib/re2/re2/dfa.cc", 1403),
]
URL_DOMAIN = [
    f("DB::ExpressionTransform::transform(DB::Chunk&)", SRC + "Processors/Transforms/ExpressionTransform.cpp", 23),
    f("DB::ExpressionActions::execute(DB::Block&, unsigned long&, bool) const", SRC + "Interpreters/ExpressionActions.cpp", 726),
    f("DB::FunctionStringToString<DB::ExtractSubstringImpl<DB::ExtractDomain<false>>, DB::NameDomain, false>::executeImpl(std::__1::vector<DB::ColumnWithTypeAndName> const&, std::__1::shared_ptr<DB::IDataType const> const&, unsigned long) const", SRC + "Functions/FunctionStringToString.h", 63),
    f("DB::ExtractDomain<false>::execute(char const*, unsigned long, char const*&, unsigned long&)", SRC + "Functions/URL/domain.h", 91),
]
AGGREGATE = [
    f("DB::AggregatingTransform::work()", SRC + "Processors/Transforms/AggregatingTransform.cpp", 535),
    f("DB::AggregatingTransform::consume(DB::Chunk)", SRC + "Processors/Transforms/AggregatingTransform.cpp", 655),
    f("DB::Aggregator::executeOnBlock(std::__1::vector<COW<DB::IColumn>::immutable_ptr<DB::IColumn>>, unsigned long, unsigned long, DB::AggregatedDataVariants&, std::__1::vector<DB::IColumn const*>&, std::__1::vector<std::__1::vector<DB::IColumn const*>>&, bool&) const", SRC + "Interpreters/Aggregator.cpp", 1569),
    f("void DB::Aggregator::executeImpl<DB::AggregationMethodStringNoCache<TwoLevelHashMapTable<StringRef, HashMapCellWithSavedHash<StringRef, char*, DefaultHash<StringRef>, HashTableNoState>, DefaultHash<StringRef>, TwoLevelHashTableGrower<8ul>, Allocator<true, true>, HashMapTable>>>(DB::AggregationMethodStringNoCache<...>&, DB::Arena*, unsigned long, unsigned long, std::__1::vector<DB::IColumn const*>&, DB::Aggregator::AggregateFunctionInstruction*, bool, char*) const", SRC + "Interpreters/Aggregator.cpp", 1144),
]
AGG_LEAVES = {
    "hash": [f("HashTable<StringRef, HashMapCellWithSavedHash<StringRef, char*, DefaultHash<StringRef>, HashTableNoState>, DefaultHash<StringRef>, TwoLevelHashTableGrower<8ul>, Allocator<true, true>>::emplaceNonZero(StringRef const&, HashMapCellWithSavedHash<StringRef, char*, DefaultHash<StringRef>, HashTableNoState>*&, bool&, unsigned long)", SRC + "Common/HashTable/HashTable.h", 1045)],
    "count": [f("DB::AggregateFunctionCount::addBatchSinglePlace(unsigned long, unsigned long, char*, DB::IColumn const**, DB::Arena*, long) const", SRC + "AggregateFunctions/AggregateFunctionCount.h", 88)],
    "uniq": [f("DB::IAggregateFunctionHelper<DB::AggregateFunctionUniq<unsigned long, DB::AggregateFunctionUniqExactData<unsigned long, false>>>::addBatch(unsigned long, unsigned long, char**, unsigned long, DB::IColumn const**, DB::Arena*, long) const", SRC + "AggregateFunctions/IAggregateFunction.h", 483),
             f("HashSetTable<unsigned long, HashTableCell<unsigned long, HashCRC32<unsigned long>, HashTableNoState>, HashCRC32<unsigned long>, HashTableGrowerWithPrecalculation<4ul>, Allocator<true, true>>::insert(unsigned long const&)", SRC + "Common/HashTable/HashSet.h", 115)],
    "quantile": [f("DB::IAggregateFunctionHelper<DB::AggregateFunctionQuantile<unsigned int, DB::QuantileReservoirSampler<unsigned int>, DB::NameQuantile, false, double, false>>::addBatch(unsigned long, unsigned long, char**, unsigned long, DB::IColumn const**, DB::Arena*, long) const", SRC + "AggregateFunctions/IAggregateFunction.h", 483),
                 f("ReservoirSampler<unsigned int, (ReservoirSamplerOnEmpty::Enum)0, std::__1::less<unsigned int>>::insert(unsigned int const&)", SRC + "AggregateFunctions/ReservoirSampler.h", 91)],
}
SORT = [
    f("DB::PartialSortingTransform::transform(DB::Chunk&)", SRC + "Processors/Transforms/PartialSortingTransform.cpp", 184),
    f("DB::sortBlock(DB::Block&, std::__1::vector<DB::SortColumnDescription> const&, unsigned long, DB::IColumn::PermutationSortStability)", SRC + "Interpreters/sortBlock.cpp", 351),
    f("DB::ColumnVector<unsigned int>::getPermutation(DB::IColumn::PermutationSortDirection, DB::IColumn::PermutationSortStability, unsigned long, int, DB::PODArray<unsigned long, 4096ul, Allocator<false, false>, 63ul, 64ul>&) const", SRC + "Columns/ColumnVector.cpp", 311),
    f("void pdqsort_detail::pdqsort_loop<unsigned long*, DB::ColumnVector<unsigned int>::greater, false>(unsigned long*, unsigned long*, DB::ColumnVector<unsigned int>::greater, int, bool)", "/build/contrib/pdqsort/pdqsort.h", 460),
]
INSERT_PARSE = [
    f("DB::ISource::work()", SRC + "Processors/ISource.cpp", 68),
    f("DB::IRowInputFormat::generate()", SRC + "Processors/Formats/IRowInputFormat.cpp", 106),
    f("DB::JSONEachRowRowInputFormat::readRow(std::__1::vector<COW<DB::IColumn>::mutable_ptr<DB::IColumn>>&, DB::RowReadExtension&)", SRC + "Processors/Formats/Impl/JSONEachRowRowInputFormat.cpp", 264),
    f("DB::JSONEachRowRowInputFormat::readJSONObject(std::__1::vector<COW<DB::IColumn>::mutable_ptr<DB::IColumn>>&)", SRC + "Processors/Formats/Impl/JSONEachRowRowInputFormat.cpp", 187),
]
PARSE_LEAVES = [
    [f("void DB::readJSONStringInto<DB::PODArray<char8_t, 4096ul, Allocator<false, false>, 63ul, 64ul>, void>(DB::PODArray<char8_t, 4096ul, Allocator<false, false>, 63ul, 64ul>&, DB::ReadBuffer&)", SRC + "IO/ReadHelpers.cpp", 1053)],
    [f("DB::JSONEachRowRowInputFormat::skipUnknownField(StringRef)", SRC + "Processors/Formats/Impl/JSONEachRowRowInputFormat.cpp", 120),
     f("DB::skipJSONField(DB::ReadBuffer&, StringRef)", SRC + "IO/ReadHelpers.cpp", 1376)],
    [f("DB::SerializationNumber<unsigned long>::deserializeTextJSON(DB::IColumn&, DB::ReadBuffer&, DB::FormatSettings const&) const", SRC + "DataTypes/Serializations/SerializationNumber.cpp", 70),
     f("void DB::readIntTextImpl<unsigned long, void, (DB::ReadIntTextCheckOverflow)0>(unsigned long&, DB::ReadBuffer&)", SRC + "IO/ReadHelpers.h", 412)],
]
INSERT_WRITE = [
    f("DB::ExceptionKeepingTransform::work()", SRC + "Processors/Transforms/ExceptionKeepingTransform.cpp", 150),
    f("DB::MergeTreeSink::consume(DB::Chunk)", SRC + "Storages/MergeTree/MergeTreeSink.cpp", 84),
    f("DB::MergeTreeDataWriter::writeTempPart(DB::BlockWithPartition&, std::__1::shared_ptr<DB::StorageInMemoryMetadata const> const&, std::__1::shared_ptr<DB::Context const>)", SRC + "Storages/MergeTree/MergeTreeDataWriter.cpp", 502),
]
WRITE_LEAVES = [
    [f("DB::MergedBlockOutputStream::writeImpl(DB::Block const&, DB::PODArray<unsigned long, 4096ul, Allocator<false, false>, 63ul, 64ul> const*)", SRC + "Storages/MergeTree/MergedBlockOutputStream.cpp", 330),
     f("DB::MergeTreeDataPartWriterWide::write(DB::Block const&, DB::PODArray<unsigned long, 4096ul, Allocator<false, false>, 63ul, 64ul> const*)", SRC + "Storages/MergeTree/MergeTreeDataPartWriterWide.cpp", 233),
     f("DB::CompressedWriteBuffer::nextImpl()", SRC + "Compression/CompressedWriteBuffer.cpp", 36),
     f("DB::CompressionCodecLZ4::doCompressData(char const*, unsigned int, char*) const", SRC + "Compression/CompressionCodecLZ4.cpp", 114),
     f("LZ4_compress_fast_extState", "/build/contrib/lz4/lib/lz4.c", 1357)],
    [f("DB::sortBlock(DB::Block&, std::__1::vector<DB::SortColumnDescription> const&, unsigned long, DB::IColumn::PermutationSortStability)", SRC + "Interpreters/sortBlock.cpp", 351),
     f("DB::ColumnString::getPermutation(DB::IColumn::PermutationSortDirection, DB::IColumn::PermutationSortStability, unsigned long, int, DB::PODArray<unsigned long, 4096ul, Allocator<false, false>, 63ul, 64ul>&) const", SRC + "Columns/ColumnString.cpp", 373),
     f("memcmpSmallAllowOverflow15(char const*, unsigned long, char const*, unsigned long)", SRC + "Common/memcmpSmall.h", 260)],
    [f("DB::WriteBufferFromFileDescriptor::nextImpl()", SRC + "IO/WriteBufferFromFileDescriptor.cpp", 64),
     f("__libc_write", "./io/../sysdeps/unix/sysv/linux/write.c", 26)],
]
WAIT = [
    f("DB::PipelineExecutor::execute(unsigned long, bool)", SRC + "Processors/Executors/PipelineExecutor.cpp", 103),
    f("DB::PipelineExecutor::executeImpl(unsigned long, bool)", SRC + "Processors/Executors/PipelineExecutor.cpp", 405),
    f("ThreadPoolImpl<ThreadFromGlobalPoolImpl<false>>::wait()", SRC + "Common/ThreadPool.cpp", 282),
    f("std::__1::condition_variable::wait(std::__1::unique_lock<std::__1::mutex>&)", "/build/contrib/llvm-project/libcxx/src/condition_variable.cpp", 46),
    f("__futex_abstimed_wait_common", "./nptl/futex-internal.c", 57),
]
MERGE = [
    f("DB::MergeTreeBackgroundExecutor<DB::DynamicRuntimeQueue>::threadFunction()", SRC + "Storages/MergeTree/MergeTreeBackgroundExecutor.cpp", 256),
    f("DB::MergePlainMergeTreeTask::executeStep()", SRC + "Storages/MergeTree/MergePlainMergeTreeTask.cpp", 87),
    f("DB::MergeTask::ExecuteAndFinalizeHorizontalPart::execute()", SRC + "Storages/MergeTree/MergeTask.cpp", 745),
    f("DB::MergeTask::ExecuteAndFinalizeHorizontalPart::executeImpl()", SRC + "Storages/MergeTree/MergeTask.cpp", 428),
    f("DB::PullingPipelineExecutor::pull(DB::Block&)", SRC + "Processors/Executors/PullingPipelineExecutor.cpp", 41),
    f("DB::MergingSortedTransform::work()", SRC + "Processors/Merges/IMergingTransform.h", 112),
    f("DB::MergingSortedAlgorithm::mergeImpl(DB::SortingQueueImpl<DB::SortCursor, (DB::SortingQueueStrategy)1>&)", SRC + "Processors/Merges/Algorithms/MergingSortedAlgorithm.cpp", 164),
]
ALLOC = [
    f("Allocator<false, false>::alloc(unsigned long, unsigned long)", SRC + "Common/Allocator.h", 101),
]
REALLOC = [
    f("Allocator<false, false>::realloc(void*, unsigned long, unsigned long, unsigned long)", SRC + "Common/Allocator.h", 153),
]
NEW = [f("operator new(unsigned long)", SRC + "Common/new_delete.cpp", 101)]
ARENA = [f("DB::Arena::addMemoryChunk(unsigned long)", SRC + "Common/Arena.h", 136),
         f("DB::Arena::MemoryChunk::MemoryChunk(unsigned long)", SRC + "Common/Arena.h", 54)]
PODGROW = [f("void DB::PODArrayBase<1ul, 4096ul, Allocator<false, false>, 63ul, 64ul>::resize<>(unsigned long)", SRC + "Common/PODArray.h", 223),
           f("void DB::PODArrayBase<1ul, 4096ul, Allocator<false, false>, 63ul, 64ul>::realloc<>(unsigned long)", SRC + "Common/PODArray.h", 186)]
HASH_RESIZE = [f("HashTable<unsigned long, HashTableCell<unsigned long, HashCRC32<unsigned long>, HashTableNoState>, HashCRC32<unsigned long>, HashTableGrowerWithPrecalculation<4ul>, Allocator<true, true>>::resize(unsigned long, unsigned long)", SRC + "Common/HashTable/HashTable.h", 580)]
FREE = [f("Allocator<false, false>::free(void*, unsigned long)", SRC + "Common/Allocator.h", 112)]
COLUMN_DTOR = [f("DB::ColumnString::~ColumnString()", SRC + "Columns/ColumnString.h", 31),
               f("DB::PODArrayBase<1ul, 4096ul, Allocator<false, false>, 63ul, 64ul>::dealloc()", SRC + "Common/PODArray.h", 153)]

HOST1, HOST2 = "ch-replica-1.prod.internal", "ch-replica-2.prod.internal"
QUERIES = [
    # (host, query id, start second, text, workload)
    (HOST1, "3f9c2a61-8b4e-4d0f-9a57-21c6d8e4b013", 12,
     "SELECT domain(Referer) AS ref_domain, count() AS hits\nFROM web.hits\nWHERE EventDate >= today() - 7 AND match(URL, '/checkout/(step|confirm)')\nGROUP BY ref_domain\nORDER BY hits DESC\nLIMIT 20", "scan_filter_agg"),
    (HOST1, "c7d18e04-52a9-4b3c-8e6f-9d0a4f7b2c88", 47,
     "INSERT INTO web.hits FORMAT JSONEachRow", "insert"),
    (HOST1, "0b5e7f3d-1c2a-4e89-b6d4-7a9f3c1e5d20", 131,
     "SELECT toStartOfHour(EventTime) AS hour, quantile(0.99)(ResponseTimeMs) AS p99\nFROM web.hits\nWHERE EventDate = today()\nGROUP BY hour\nORDER BY hour", "quantile"),
    (HOST2, "9a4d6c2e-7f1b-4a3e-8c5d-0e2b9f6a1d47", 25,
     "SELECT UserID, uniqExact(SessionID) AS sessions\nFROM web.hits\nWHERE EventDate >= today() - 30\nGROUP BY UserID\nORDER BY sessions DESC\nLIMIT 100", "uniq"),
    (HOST2, "e2f8b0c6-3d7a-4915-a2e4-6b1c8d9f0a35", 188,
     "SELECT EventTime, URL, Referer, ResponseTimeMs\nFROM web.hits\nWHERE UserID = 4293451\nORDER BY EventTime DESC\nLIMIT 50", "point_sort"),
]

def when(second):
    m, s = divmod(second, 60)
    return f"2024-03-14 10:{m:02d}:{s:02d}"

def read_column(kind):
    tail = rng.choice([DECOMPRESS, DECOMPRESS, DECOMPRESS[:2] + PREAD])
    return READ_MERGETREE + DESERIALIZE[kind][:1] + tail

def cpu_stack(workload):
    r = rng.random()
    if workload == "scan_filter_agg":
        if r < 0.40: return THREAD + EXECUTOR + read_column("string")
        if r < 0.72: return THREAD + EXECUTOR + FILTER_MATCH[: rng.choice([5, 6, 7, 7])]
        if r < 0.88: return THREAD + EXECUTOR + URL_DOMAIN
        return THREAD + EXECUTOR + AGGREGATE + AGG_LEAVES[rng.choice(["hash", "count"])]
    if workload == "insert":
        if r < 0.55: return THREAD + EXECUTOR + INSERT_PARSE + rng.choice(PARSE_LEAVES)
        return THREAD + EXECUTOR + INSERT_WRITE + rng.choice(WRITE_LEAVES)
    if workload == "quantile":
        if r < 0.45: return THREAD + EXECUTOR + read_column("number")
        return THREAD + EXECUTOR + AGGREGATE[:3] + AGG_LEAVES["quantile"]
    if workload == "uniq":
        if r < 0.30: return THREAD + EXECUTOR + read_column("number")
        if r < 0.80: return THREAD + EXECUTOR + AGGREGATE[:3] + AGG_LEAVES["uniq"]
        return THREAD + EXECUTOR + AGGREGATE[:3] + AGG_LEAVES["uniq"][:1] + HASH_RESIZE
    if workload == "point_sort":
        if r < 0.65: return THREAD + EXECUTOR + read_column(rng.choice(["string", "number"]))
        return THREAD + EXECUTOR + SORT[: rng.choice([3, 4, 4])]
    return THREAD + MERGE

def real_stack(workload):
    r = rng.random()
    if r < 0.25: return HANDLER + WAIT[: rng.choice([4, 5, 5])]
    if r < 0.40 and workload != "insert": return THREAD + EXECUTOR + READ_MERGETREE + DESERIALIZE["string"][:1] + DECOMPRESS[:1] + PREAD
    return cpu_stack(workload)

def memory_stack(workload, sampled):
    # Allocations are positive, frees negative; the profiler records the stack
    # at the moment the tracker sees it.
    if workload in ("uniq",) and rng.random() < 0.6:
        base = THREAD + EXECUTOR + AGGREGATE[:3] + AGG_LEAVES["uniq"][:1] + HASH_RESIZE + ALLOC
    elif workload in ("scan_filter_agg", "quantile") and rng.random() < 0.5:
        base = THREAD + EXECUTOR + AGGREGATE[:3] + ARENA + ALLOC
    elif workload == "insert" and rng.random() < 0.5:
        base = THREAD + EXECUTOR + INSERT_PARSE[:3] + PODGROW + REALLOC
    else:
        base = THREAD + EXECUTOR + READ_MERGETREE[:8] + DESERIALIZE[rng.choice(["string", "number"])][:1] + PODGROW + REALLOC
    if sampled and rng.random() < 0.3:
        return THREAD + EXECUTOR + COLUMN_DTOR + FREE + FREE_TRACKER, -rng.randint(64, 65536)
    if sampled:
        return base + TRACKER, rng.choice([48, 96, 512, 4096, 16384, 131072]) + rng.randint(0, 63)
    return base + TRACKER, 4 * 1024 * 1024 + rng.randint(0, 1 << 20)

SAMPLES = {"scan_filter_agg": 900, "insert": 500, "quantile": 450, "uniq": 800, "point_sort": 250}

lines = ["# Demo fixture: two replicas of the cluster 'analytics', five queries and",
         "# the profiler samples they left in system.trace_log.",
         "version\t23.8.9.54", f"host\t{HOST1}", "cluster\tanalytics", f"cluster_host\t{HOST2}"]

def esc(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")

for host, qid, start, text, _ in QUERIES:
    lines.append("\t".join(["query", host, when(start), qid, esc(text)]))

def sample(host, second, qid, trace_type, size, stack):
    # Some CPU and wall-clock samples land in a caller's own code, not a leaf.
    floor = len(THREAD) + 2
    if trace_type in ("CPU", "Real") and len(stack) > floor + 1 and rng.random() < 0.3:
        stack = stack[: rng.randint(floor, len(stack) - 1)]
    frames = list(reversed(stack))  # innermost first
    lines.append("\t".join(["sample", host, when(second), qid, trace_type, str(size)] + [esc(x) for x in frames]))

for host, qid, start, _, workload in QUERIES:
    n = SAMPLES[workload]
    for i in range(n):
        second = start + i * 20 // n
        sample(host, second, qid, "CPU", 0, cpu_stack(workload))
        if i % 2 == 0: sample(host, second, qid, "Real", 0, real_stack(workload))
        if i % 12 == 0:
            st, size = memory_stack(workload, sampled=False)
            sample(host, second, qid, "Memory", size, st)
        if i % 4 == 0:
            st, size = memory_stack(workload, sampled=True)
            sample(host, second, qid, "MemorySample", size, st)
# Background merges belong to no query: they show only in the global graphs.
for host in (HOST1, HOST2):
    for i in range(120):
        leaf = rng.choice([DECOMPRESS, [f("DB::ColumnString::insertFrom(DB::IColumn const&, unsigned long)", SRC + "Columns/ColumnString.h", 189)], WRITE_LEAVES[0][2:]])
        sample(host, 60 + i, "", "CPU", 0, THREAD + MERGE + leaf)

print("\n".join(lines))
