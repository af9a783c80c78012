<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>run_notices</name>
    <message>
        <source>the terminal</source>
        <translation>终端</translation>
    </message>
    <message>
        <source>the error output</source>
        <translation>错误输出</translation>
    </message>
    <message>
        <source>the mirror</source>
        <translation>镜像站</translation>
    </message>
    <message>
        <source>the image server</source>
        <translation>图片服务器</translation>
    </message>
    <message>
        <source>%1 could not be reached: check %2 or proxy in config.toml</source>
        <translation>无法连接%1：请检查 config.toml 中的 %2 或 proxy</translation>
    </message>
    <message>
        <source>the host name of %1 is not known: check %2 in config.toml and the network</source>
        <translation>%1的主机名无法解析：请检查 config.toml 中的 %2 和网络</translation>
    </message>
    <message>
        <source>the proxy could not be reached: check proxy in config.toml</source>
        <translation>无法连接代理：请检查 config.toml 中的 proxy</translation>
    </message>
    <message>
        <source>the certificate of %1 was refused: check %2 and ca_file in config.toml, and the computer&apos;s clock</source>
        <translation>%1的证书未通过验证：请检查 config.toml 中的 %2 和 ca_file，以及电脑的时间</translation>
    </message>
    <message>
        <source>%1 did not answer in time: check the network or proxy in config.toml, then try again</source>
        <translation>%1未及时回应：请检查网络或 config.toml 中的 proxy，然后重试</translation>
    </message>
    <message>
        <source>the connection to %1 broke off: run the command again; images already saved are skipped</source>
        <translation>与%1的连接中断：请再运行一次该命令，已保存的图片会跳过</translation>
    </message>
    <message>
        <source>%1 answered %3: the image may be gone, or %2 in config.toml is wrong</source>
        <translation>%1回应 %3：图片可能已不存在，或 config.toml 中的 %2 有误</translation>
    </message>
    <message>
        <source>the answer of %1 held no listing: check %2 in config.toml, or try again later</source>
        <translation>%1的回应中没有列表：请检查 config.toml 中的 %2，或稍后重试</translation>
    </message>
    <message>
        <source>the folder pixivimg does not exist in %1: create it first</source>
        <translation>%1 中没有文件夹 pixivimg：请先创建它</translation>
    </message>
    <message>
        <source>a folder or file under pixivimg in %1 could not be made or written: check the disk space and the folder&apos;s permissions</source>
        <translation>无法在 %1 的 pixivimg 下创建或写入文件夹或文件：请检查磁盘空间和文件夹的权限</translation>
    </message>
    <message>
        <source>an unexpected failure</source>
        <translation>意外错误</translation>
    </message>
    <message>
        <source>%1.
Detail: %2</source>
        <translation>%1。
详情：%2</translation>
    </message>
    <message>
        <source>Saved %1, already there %2, failed %3.</source>
        <translation>已保存 %1 张，已存在 %2 张，失败 %3 张。</translation>
    </message>
    <message>
        <source> Left out by a filter: %1.</source>
        <translation>被筛选略过 %1 张。</translation>
    </message>
    <message>
        <source>Folder: %1</source>
        <translation>文件夹：%1</translation>
    </message>
    <message>
        <source>First failure: %1</source>
        <translation>首个失败：%1</translation>
    </message>
    <message>
        <source>The other failures are in the output log and in %1.</source>
        <translation>其余失败的原因见输出日志和%1。</translation>
    </message>
    <message>
        <source>%1 could not finish</source>
        <translation>%1未能完成</translation>
    </message>
    <message>
        <source>Stopped: %1</source>
        <translation>因错误中止：%1</translation>
    </message>
    <message>
        <source>%1: downloads ended</source>
        <translation>%1：下载完毕</translation>
    </message>
    <message>
        <source>%1 answered %2, too many requests: lower max_connections in config.toml</source>
        <translation>%1回应 %2，请求过多：请调低 config.toml 中的 max_connections</translation>
    </message>
    <message>
        <source>%1 answered %2, a failure of its own: try again later</source>
        <translation>%1回应 %2，是其自身的故障：请稍后重试</translation>
    </message>
</context>
<context>
    <name>program</name>
    <message>
        <source>The settings were refused:</source>
        <translation>设置文件未被接受：</translation>
    </message>
    <message>
        <source>The archive was refused:</source>
        <translation>存档文件未被接受：</translation>
    </message>
</context>
</TS>
